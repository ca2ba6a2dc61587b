// Our hub device client, whole: life cycle, messages, the device client with its twin calls and
// the provisioning client. See the headers it includes.
#pragma once

#include "iothub.h"
#include "iothub_device_client.h"
#include "iothub_message.h"
#include "iothub_types.h"
#include "prov_device_client.h"
