// The report record: the unit that the agent's report pipeline passes around.
//
// One record stands for a whole report or for one source inside a report. It binds a generator of
// JSON text, an optional validator and named compressors (none of them owned: the report factories
// build them once and every copy of the record shares them) to the payload that the last
// generation or compression left. Ports that produce JSON for the pipeline (the location scans,
// the modem identity and signal queries) deliver their result by setting the payload of a record
// that the caller passes in.
//
// A plain copyable value: copies take both texts, the flag, the pointers and a copy of the name to
// compressor map. No lock: a record is used by one thread at a time. Nothing is logged or thrown
// here; whatever a collaborator throws passes through.
#pragma once

#include "interfaces.h"

#include <map>
#include <string>

class Report_Entity {
public:
    Report_Entity() = default;

    void set_name(const std::string &text) { name = text; }
    void set_generator(Report_Generator_Iface *source) { generator = source; }
    void set_validator(Report_Validation_Iface *checker) { validator = checker; }
    // 0 when inserted; -1 when the name (compared exactly) is present already, which keeps the
    // existing compressor.
    int add_compressor(Report_Compression_Iface *compressor, const std::string &compressor_name);

    std::string payload() const { return payload_text; }
    void set_payload(const std::string &text);
    // Empties the payload; the no-payload flag stays as it is.
    void clear() { payload_text.clear(); }

    // The generator's result code; -1 without a generator (the payload then stays).
    int generate();
    // The validator's result for a copy of the payload; -1 without a validator.
    int validate();
    // The named compressor's result, run on the payload in place; -1 for an unknown name.
    int compress(const std::string &compressor_name);

    const std::string &label() const { return name; }
    bool has_no_payload() const { return no_payload; }

private:
    std::string payload_text;
    std::string name = "default";
    bool no_payload = true;
    Report_Generator_Iface *generator = nullptr;
    Report_Validation_Iface *validator = nullptr;
    std::map<std::string, Report_Compression_Iface *> compressors;
};
