// The composition of the network manager: the object graph behind Get_Network_Interactor, built
// once by main after the AT channel and the "net_mgr" feeder exist and before the manager's thread
// starts.
//
// Network_Manager_Composition keeps every collaborator as a member, created in this order: the GPIO
// pins 28 (the wifi module's power), 58 and 59 (the modem's), made outputs at once; the agent's own
// folder as the wifi configuration's writer; Wifi_Enable; Cell_Enable (with the agent's
// default_apn setting); the manager's own machine-application client (its own HTTP transfer and
// back-off, 1 s to 16 s, capped, with jitter, pointer "/data", no split limit), used by no other
// object; the signal and registration queries over the AT channel; its own Iw_Scrape; the
// regulatory clues. make_network_manager then builds the manager from them (with the agent's
// hotspot_passphrase setting) and returns it; it lives in the composition, which outlives the
// manager's thread (main's stack). A second composition builds a second graph (tests).
//
// Main thread only, before the manager's thread exists. The AT channel and the feeder are the
// caller's.
#pragma once

#include "cell_enable.h"
#include "agent_folder.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "get_network_interactor.h"
#include "gpio_hw.h"
#include "iw_scrape.h"
#include "machine_service.h"
#include "modem_reg.h"
#include "regulatory_clues.h"
#include "signal_strength_cell.h"
#include "wifi_enable.h"
#include "ws_parameters.h"

#include <memory>

class Network_Manager_Composition {
public:
    explicit Network_Manager_Composition(const Service_Address &service = machine_service_address());

    // The manager over the AT channel and the feeder; built at the first call, the same object at
    // every later one.
    Get_Network_Interactor &make_network_manager(AT_Drv_Iface *at, Set_Watchdog *watchdog);

    // For tests: the manager's own parameters client.
    WS_Parameters *parameters_client() { return parameters.get(); }

private:
    Service_Address service;
    std::unique_ptr<Gpio_Hw> wifi_power_pin;
    std::unique_ptr<Gpio_Hw> modem_pin_58;
    std::unique_ptr<Gpio_Hw> modem_pin_59;
    std::unique_ptr<Agent_Folder_Files> tmp_files;
    std::unique_ptr<Wifi_Enable> wifi;
    std::unique_ptr<Cell_Enable> cell;
    std::unique_ptr<Curl_Data_Transfer> transfer;
    std::unique_ptr<Exp_Backoff> backoff;
    std::unique_ptr<WS_Parameters> parameters;
    std::unique_ptr<Signal_Strength_Cell> signal;
    std::unique_ptr<Modem_Reg> registration;
    std::unique_ptr<Iw_Scrape> scraper;
    std::unique_ptr<Regulatory_Clues> regulatory;
    std::unique_ptr<Get_Network_Interactor> manager;
};
