// GMock mocks of every port of the agent (interfaces.h), one class Mock_<port> per port, for the
// tests of the classes that use the ports. Test programs only.
#pragma once

#include "interfaces.h"

#include <gmock/gmock.h>

class Mock_Settings_Reader_Iface : public Settings_Reader_Iface {
public:
    MOCK_METHOD(int, read, (std::string &), (override));
    MOCK_METHOD(void, set_path, (const std::string &), (override));
};

class Mock_Settings_Writer_Iface : public Settings_Writer_Iface {
public:
    MOCK_METHOD(int, write, (std::string &, const std::string &, const std::string &), (override));
};

class Mock_Update_Checker_Iface : public Update_Checker_Iface {
public:
    MOCK_METHOD(int, poll_update, (), (override));
};

class Mock_Application_State_Iface : public Application_State_Iface {
public:
    MOCK_METHOD(int, set, (const std::string &, const std::string &), (override));
    MOCK_METHOD(int, erase, (const std::string &), (override));
    MOCK_METHOD(int, get, (const std::string &, std::string &), (override));
    MOCK_METHOD(void, reset, (), (override));
    MOCK_METHOD(int, commit, (), (override));
    MOCK_METHOD(double, run_time, (), (override));
    MOCK_METHOD(int, stamp_start, (), (override));
};

class Mock_Backoff_Iface : public Backoff_Iface {
public:
    MOCK_METHOD(int64_t, next, (), (override));
    MOCK_METHOD(int64_t, get, (), (override));
    MOCK_METHOD(void, reset, (), (override));
};

class Mock_Time_Source_Iface : public Time_Source_Iface {
public:
    MOCK_METHOD(int64_t, now, (), (override));
};

class Mock_Current_Time_Iface : public Current_Time_Iface {
public:
    MOCK_METHOD(std::string, timestamp, (), (override));
};

class Mock_Clock_Setter_Iface : public Clock_Setter_Iface {
public:
    MOCK_METHOD(int, set_time, (int64_t), (override));
    MOCK_METHOD(int, mark_synchronised, (int *), (override));
};

class Mock_Expiry_Iface : public Expiry_Iface {
public:
    MOCK_METHOD(bool, expired, (int64_t), (override));
};

class Mock_FS_Writer_Iface : public FS_Writer_Iface {
public:
    MOCK_METHOD(int, append, (std::string, std::string), (override));
    MOCK_METHOD(int, overwrite, (std::string, std::string), (override));
};

class Mock_FS_Reader_Iface : public FS_Reader_Iface {
public:
    MOCK_METHOD(int, read_line, (std::string, std::string &, int), (override));
    MOCK_METHOD(int, read_next_line, (std::string, std::string &), (override));
    MOCK_METHOD(int, read_all, (std::string, std::string &), (override));
    MOCK_METHOD(int, close, (), (override));
};

class Mock_ReadFS_Iface : public ReadFS_Iface {
public:
    MOCK_METHOD(int, read_line, (std::string, std::string &, int), (override));
    MOCK_METHOD(int, read_next_line, (std::string, std::string &), (override));
    MOCK_METHOD(int, read_all, (std::string, std::string &), (override));
    MOCK_METHOD(int, close, (), (override));
};

class Mock_Observable_Iface : public Observable_Iface {
public:
    MOCK_METHOD(void, notify, (int), (override));
};

class Mock_Observer_Iface : public Observer_Iface {
public:
    MOCK_METHOD(void, update, (Observable_Iface *, Observer_Arg *), (override));
};

class Mock_Connect_Cloud_Iface : public Connect_Cloud_Iface {
public:
    MOCK_METHOD(int, connect, (int), (override));
    MOCK_METHOD(int, disconnect, (), (override));
    MOCK_METHOD(bool, can_switch_endpoints, (), (override));
};

class Mock_File_Put_Iface : public File_Put_Iface {
public:
    MOCK_METHOD(int, put, (const std::string &, const std::string &, const std::string &), (override));
};

class Mock_Register_TPM_Iface : public Register_TPM_Iface {
public:
    MOCK_METHOD(int, run_register, (const std::string &), (override));
};

class Mock_Data_Transfer : public Data_Transfer {
public:
    MOCK_METHOD(int, get, (const std::string &, std::string &), (override));
    MOCK_METHOD(int, post, (const std::string &, std::string &, const std::string &), (override));
};

class Mock_dW_Upload_Transfer : public dW_Upload_Transfer {
public:
    MOCK_METHOD(int, post_file, (const std::string &, std::string &, const std::string &), (override));
};

class Mock_Upload_File : public Upload_File {
public:
    MOCK_METHOD(int, upload, (const std::string &, std::string &, const std::string &), (override));
};

class Mock_Azure_File_Service : public Azure_File_Service {
public:
    MOCK_METHOD(int, upload_log, (const std::string &, std::string &, const std::string &), (override));
};

class Mock_AT_Drv_Iface : public AT_Drv_Iface {
public:
    MOCK_METHOD(int, send, (const std::string &, std::string &), (override));
    MOCK_METHOD(void, set_hold, (bool), (override));
};

class Mock_Power_Down_Cell_Iface : public Power_Down_Cell_Iface {
public:
    MOCK_METHOD(void, power_down, (), (override));
};

class Mock_Modem_Ident_Iface : public Modem_Ident_Iface {
public:
    MOCK_METHOD(int, identify, (Report_Entity &), (override));
};

class Mock_Tower_Reg_Iface : public Tower_Reg_Iface {
public:
    MOCK_METHOD(int, registration, (std::string &), (override));
};

class Mock_Signal_Strength_Iface : public Signal_Strength_Iface {
public:
    MOCK_METHOD(int, strength, (Report_Entity &), (override));
};

class Mock_Reg_Scan_Iface : public Reg_Scan_Iface {
public:
    MOCK_METHOD(int, country_code, (std::string &), (override));
};

class Mock_Location_Iface : public Location_Iface {
public:
    MOCK_METHOD(int, scan, (Report_Entity &), (override));
};

class Mock_Iw_Scrape_BSSID_Iface : public Iw_Scrape_BSSID_Iface {
public:
    MOCK_METHOD(int, scrape_bssids, (Report_Entity &), (override));
};

class Mock_Iw_Scrape_Country_Iface : public Iw_Scrape_Country_Iface {
public:
    MOCK_METHOD(int, scrape_country, (Report_Entity &), (override));
};

class Mock_Hw_Iface : public Hw_Iface {
public:
    MOCK_METHOD(int, write, (int), (override));
    MOCK_METHOD(int, read, (), (override));
    MOCK_METHOD(int, setup, (int), (override));
};

class Mock_Wifi_Device_Iface : public Wifi_Device_Iface {
public:
    MOCK_METHOD(int, enable, (bool, bool, std::string, std::string, int, bool, bool), (override));
    MOCK_METHOD(int, reset_radio, (), (override));
};

class Mock_Cell_Device_Iface : public Cell_Device_Iface {
public:
    MOCK_METHOD(int, enable, (bool), (override));
    MOCK_METHOD(int, link_status, (), (override));
};

class Mock_Report_Generator_Iface : public Report_Generator_Iface {
public:
    MOCK_METHOD(std::string, generate, (int *), (override));
};

class Mock_Report_Validation_Iface : public Report_Validation_Iface {
public:
    MOCK_METHOD(int, validate, (std::string), (override));
};

class Mock_Report_Compression_Iface : public Report_Compression_Iface {
public:
    MOCK_METHOD(int, compress, (std::string &), (override));
};

// Report records pass by value here, so this mock is a template: it is instantiated only where the
// record type is complete (Mock_Schema_Scan_Iface<>).
template <typename Record = Report_Entity>
class Mock_Schema_Scan_Iface : public Schema_Scan_Iface {
public:
    MOCK_METHOD(std::string, scan, (std::string, std::vector<Record>), (override));
};

class Mock_Validator_Iface : public Validator_Iface {
public:
    MOCK_METHOD(int, validate, (std::string, std::string), (override));
    MOCK_METHOD(int, error_contexts, (std::string, std::string, std::vector<std::string> *), (override));
};

class Mock_Compression_Iface : public Compression_Iface {
public:
    MOCK_METHOD(int, compress, (std::string &), (override));
    MOCK_METHOD(int, decompress, (std::string &), (override));
};

class Mock_Compress_Iface : public Compress_Iface {
public:
    MOCK_METHOD(int, compress, (std::string &), (override));
};

class Mock_Decompress_Iface : public Decompress_Iface {
public:
    MOCK_METHOD(int, decompress, (std::string &), (override));
};

class Mock_Diff_Iface : public Diff_Iface {
public:
    MOCK_METHOD(int, diff, (std::string, std::string, std::string &), (override));
    MOCK_METHOD(int, update_cache, (std::string &, std::string &, std::string &), (override));
};

class Mock_Equal_Iface : public Equal_Iface {
public:
    MOCK_METHOD(int, equal, (std::string, std::string), (override));
};

class Mock_Remove_UUID_Iface : public Remove_UUID_Iface {
public:
    MOCK_METHOD(int, remove, (std::string), (override));
};

class Mock_Event_Scanner_Iface : public Event_Scanner_Iface {
public:
    MOCK_METHOD(int, scan_events, (std::string, Remove_UUID_Iface *), (override));
};

class Mock_Inflate_Iface : public Inflate_Iface {
public:
    MOCK_METHOD(int, list_entries, (const std::string &, std::vector<std::string> &), (override));
    MOCK_METHOD(int64_t, entry_size, (const std::string &), (override));
    MOCK_METHOD(int, read_entry, (const std::string &, char *, int), (override));
    MOCK_METHOD(int, read_entry_part, (const std::string &, char *, int), (override));
};

class Mock_Deflate_Iface : public Deflate_Iface {
public:
    MOCK_METHOD(int, zip_file, (const std::string &, const std::string &), (override));
};

class Mock_Archive_Iface : public Archive_Iface {
public:
    MOCK_METHOD(int, archive, (const std::string &, const std::string &), (override));
};

class Mock_Compress_File_Iface : public Compress_File_Iface {
public:
    MOCK_METHOD(int, compress_file, (const std::string &, const std::string &), (override));
};

class Mock_Uncompress_Iface : public Uncompress_Iface {
public:
    MOCK_METHOD(int, inflate, (const std::string &, std::vector<std::string> &), (override));
    MOCK_METHOD(int, write_files, (), (override));
};
