#include "service_clients.h"

#include "curl_data_transfer.h"
#include "exp_backoff.h"

// One client with the transfer and back-off it alone uses.
struct Service_Clients::Made {
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER};
    std::unique_ptr<WS_Parameters> parameters;
    std::unique_ptr<WS_Images> images;
};

Service_Clients::Service_Clients(const Service_Address &address) : service(address)
{
}

Service_Clients::~Service_Clients()
{
    while (!made.empty()) {
        made.pop_back();
    }
}

WS_Parameters *Service_Clients::make_client(WS_Resource resource, const std::string &path, int split_limit)
{
    made.push_back(std::make_unique<Made>());
    Made &client = *made.back();
    client.parameters = std::make_unique<WS_Parameters>(service.host, service.port, &client.transfer, resource, path,
                                                        &client.backoff, split_limit);
    return client.parameters.get();
}

WS_Images *Service_Clients::make_images_writer(const std::string &action)
{
    made.push_back(std::make_unique<Made>());
    Made &client = *made.back();
    client.images = std::make_unique<WS_Images>(service.host, service.port, &client.transfer, &client.backoff, action);
    return client.images.get();
}
