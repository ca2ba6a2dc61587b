// The report sources: each produces one JSON object of a report from one kind of data, as the
// generator of a source record that the report assembly runs on every generation and merges.
//
// Report_Identity: the serial number, board id and the board clock's timestamp. Location_Update_
// Interactor: the latest cell and wifi scans merged into one object (a source with one failed scan
// still gives the other's members). Get_Data_Resource: the text its reader returns (the parameters
// tree, the event list, the image list or a schema file); made with SECRETS_MASKED (the parameters
// tree of a report), every secret value in it is replaced by "<hidden>" (twin_secrets.h).
// Get_Twin_Images: the image list for the device twin, whose format takes no arrays: the "image"
// array becomes an object of the records keyed "0", "1", ... in list order, as the firmware status
// keys its images. Get_Archived_Count: the number of
// archived files kept on the device (always 0 here). Get_MachineMeter: the hour meter as an integer.
// Signal_Strength_Update: a signal scan of its own (no report holds it; the reports take the network
// manager's, see network_report_sources.h).
//
// The cached sources keep their latest object in a record of their own and query again on every
// generation; a failed query gives an empty text, never the older object. Failures are logged once
// and show in the result code; the assembly skips empty texts. All sources run on main's thread and
// take no lock; the ports and readers are not owned (the AT port serialises its own callers).
#pragma once

#include "device_identity.h"
#include "get_timestamp.h"
#include "interfaces.h"
#include "report_entity.h"

#include <string>

class Report_Identity : public Report_Generator_Iface {
public:
    Report_Identity(Device_Identity identity, Get_Timestamp *clock);
    // {"BoardId#", "CreatedDateTime", "Serial#"}; rc always 0.
    std::string generate(int *rc) override;

private:
    Device_Identity identity;
    Get_Timestamp *clock;
};

class Location_Update_Interactor : public Report_Generator_Iface {
public:
    Location_Update_Interactor(Location_Iface *cell, Location_Iface *wifi);
    // 0 both scans worked, 1 only the cell scan, 2 only the wifi scan, -1 neither.
    int refresh();
    // The merged object; empty when refresh is negative.
    std::string generate(int *rc) override;
    std::string cached() const { return cache.payload(); }

private:
    Location_Iface *cell;
    Location_Iface *wifi;
    Report_Entity cache;
};

enum Secret_Values { SECRETS_AS_READ, SECRETS_MASKED };

class Get_Data_Resource : public Report_Generator_Iface {
public:
    explicit Get_Data_Resource(Settings_Reader_Iface *reader, Secret_Values secrets = SECRETS_AS_READ);
    // 0 with the reader's text cached; -1 with the cache as it was.
    int refresh();
    std::string generate(int *rc) override;
    std::string cached() const { return cache.payload(); }

private:
    Report_Entity cache;
    Settings_Reader_Iface *reader;
    Secret_Values secrets;
};

class Get_Twin_Images : public Report_Generator_Iface {
public:
    explicit Get_Twin_Images(Settings_Reader_Iface *reader);
    // The list with "image" keyed by place; a text that is not an object with an "image" array
    // as it came; empty when the read fails.
    std::string generate(int *rc) override;

private:
    Get_Data_Resource list;
};

// The archived files stored on the device; this system archives none.
class Archived_Files {
public:
    int count() const { return 0; }
};

class Get_Archived_Count : public Report_Generator_Iface {
public:
    explicit Get_Archived_Count(Archived_Files *files);
    // {"FilesStoredOnDevice": n}; rc always 0.
    std::string generate(int *rc) override;

private:
    Archived_Files *files;
};

class Get_MachineMeter : public Report_Generator_Iface {
public:
    explicit Get_MachineMeter(Settings_Reader_Iface *reader);
    // {"MachineMeter": n} (n -1 when the value is not an integer, rc -1); empty when the read fails.
    std::string generate(int *rc) override;

private:
    Settings_Reader_Iface *reader;
};

class Signal_Strength_Update : public Report_Generator_Iface {
public:
    explicit Signal_Strength_Update(Signal_Strength_Iface *strength);
    int refresh();
    std::string generate(int *rc) override;
    std::string cached() const { return cache.payload(); }

private:
    Signal_Strength_Iface *strength;
    Report_Entity cache;
};
