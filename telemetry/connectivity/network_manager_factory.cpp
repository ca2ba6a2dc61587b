#include "network_manager_factory.h"

Network_Manager_Composition::Network_Manager_Composition(const Service_Address &address) : service(address)
{
}

Get_Network_Interactor &Network_Manager_Composition::make_network_manager(AT_Drv_Iface *at, Set_Watchdog *watchdog)
{
    if (manager) {
        return *manager;
    }
    wifi_power_pin.reset(new Gpio_Hw(28, 1));
    modem_pin_58.reset(new Gpio_Hw(58, 1));
    modem_pin_59.reset(new Gpio_Hw(59, 1));
    tmp_files.reset(new Agent_Folder_Files);
    wifi.reset(new Wifi_Enable(wifi_power_pin.get(), tmp_files.get()));
    cell.reset(new Cell_Enable(modem_pin_58.get(), modem_pin_59.get(), read_default_apn_setting(), service));
    transfer.reset(new Curl_Data_Transfer);
    backoff.reset(new Exp_Backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER));
    parameters.reset(new WS_Parameters(service.host, service.port, transfer.get(), WS_RESOURCE_PARAMETERS, "/data",
                                       backoff.get(), WS_NO_SPLIT));
    signal.reset(new Signal_Strength_Cell(at, service));
    registration.reset(new Modem_Reg(at, service));
    scraper.reset(new Iw_Scrape);
    regulatory.reset(new Regulatory_Clues(scraper.get(), at));
    manager.reset(new Get_Network_Interactor(parameters.get(), parameters.get(), wifi.get(), cell.get(), at,
                                             registration.get(), signal.get(), regulatory.get(), watchdog,
                                             read_hotspot_passphrase_setting()));
    return *manager;
}
