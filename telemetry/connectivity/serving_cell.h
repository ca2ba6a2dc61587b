// The modem's serving-cell answer (AT+QENG="servingcell"), asked and split in one place for its
// two readers: the location scan (scan_cell) and the regulatory country (regulatory_clues).
//
// The answer is one comma-separated line whose field 2 names the radio: "CAT-M", "CAT-NB" and
// "eMTC" are LTE forms, "GSM" the other; the country and network codes sit at fields 4 and 5 (LTE)
// or 3 and 4 (GSM). A modem still searching, an unknown radio or an answer shorter than the
// reader needs fails the query, with the reader's own log lines.
//
// Blocks for one modem exchange; no state. The port is not owned.
#pragma once

#include "interfaces.h"

#include <string>
#include <vector>

// The log lines of one reader.
struct Serving_Cell_Texts {
    const char *searching; // the modem is still searching
    const char *fields;    // debug line before the numbered fields
    const char *too_few;   // the answer is shorter than the reader needs
};

struct Serving_Cell {
    bool lte = false; // else GSM
    std::vector<std::string> fields;

    const std::string &country() const { return fields[lte ? 4 : 3]; }
    const std::string &network() const { return fields[lte ? 5 : 4]; }
};

// 0 with cell filled, holding at least lte_fields (LTE) or gsm_fields (GSM) fields, both at least
// 6 and 5 so that the codes are there; -1 after logging why.
int serving_cell_query(AT_Drv_Iface *at, const Serving_Cell_Texts &texts, size_t lte_fields, size_t gsm_fields,
                       Serving_Cell &cell);
