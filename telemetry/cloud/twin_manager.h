// The twin manager: the stateless functions behind the device twin of the cloud link.
//
// Reported side: build_reported_twin assembles a reported document from the machine's parameter
// tree (GET /parameters of the machine application, "/data", every secret value replaced by
// "<hidden>": the cloud never gets a passphrase), a desiredStatus answer and a firmware-update
// status; twin_state_matches tells whether the parameter tree still equals the
// reported document the cloud last saw (its "$version", "desiredStatus" and "fotaStatus" left
// out); twin_queue_push queues a reported document, merging it into the last queued one (JSON
// merge patch) unless either carries an empty firmware log ("fotaStatus"."fotaLog" == ""), which
// keeps a document on its own; the merged patch does what the two did one after the other (a null
// stays a null, so a firmware job's cleared log is cleared at the hub too), and a document that
// sets an object where the last one clears it is queued on its own; twin_queue_serialize and twin_queue_restore turn the queue into the
// JSON array stored under "twin_state" and back.
//
// Desired side: process_desired_twin writes each item of a desired document ("<section>":
// {"<key>": value}) into the machine application's parameters, one POST
// /parameters/<section>/<key>/update per item, and composes the desiredStatus answer with a status
// and a detail per item and for the whole document. Values go as their text (a string as it is,
// anything else as compact JSON); the machine application validates them. The items of one
// document share a deadline: items not written by then fail without a try, so a machine
// application that does not answer cannot hold the cloud link's thread for the five tries with
// back-off of every item. The value of a secret parameter (a passphrase or password)
// is never echoed in an item's message, and no log line here carries it.
// make_twin_response builds the answer to a desired document that is rejected whole.
//
// The hub's twin format: twin_format_refusal tells why the hub would refuse a reported document
// (no arrays, strings and keys within their sizes, keys without '.', '$', blanks or control
// characters, objects nested at most ten deep below the document, the whole within the size the
// hub keeps for reported properties). The answer's "response_tree" is a string like any other, so
// process_desired_twin keeps it within the string size: the items beyond are summarised under
// "$leftOut" with their count and how many of them failed.
//
// Every JSON text written here is compact, object members in ascending byte order of their names
// (make_twin_response keeps its own order). Parse failures are logged at error priority and turned
// into the results below; nothing throws.
//
// Callers: the twin code of Azure_Cloud on the cloud link's own thread, the firmware thread, the
// signal thread and the main thread. Each web-service call builds its own short-lived
// client on the address it is given; nothing is shared, no lock is taken (the reported-twin queue
// is guarded by its owner). Blocks while it talks to the web service.
#pragma once

#include "interfaces.h"
#include "machine_service.h"

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>

// The time a desired document may take to be written, in seconds.
enum : int64_t { TWIN_DESIRED_DEADLINE_SECONDS = 60 };

// The hub's limits on reported properties, in bytes and levels.
enum : size_t {
    TWIN_STRING_LIMIT = 4096,    // a string value
    TWIN_KEY_LIMIT = 1024,       // a member's name
    TWIN_DEPTH_LIMIT = 10,       // objects nested below the document
    TWIN_REPORTED_LIMIT = 32768, // the document as compact JSON
};

// Why the hub would refuse the document as reported properties ("" when it would not): not a JSON
// object, an array, a string or key over its limit, a key holding '.', '$', ' ' or a control
// character, objects nested too deep, or the whole over its limit. The reason names the member.
std::string twin_format_refusal(const std::string &document);
// The same for a document parsed already (a discarded value is not a JSON object).
std::string twin_format_refusal_of(const nlohmann::json &document);

// True when the machine's parameter tree equals the cached reported document without its members
// "$version", "desiredStatus" and "fotaStatus"; false otherwise and on every failure.
bool twin_state_matches(const Service_Address &service, const std::string &cached);

// The reported document: the parameter tree, with "desiredStatus" (the parsed desired_status and
// its "message_timestamp" from the clock, UTC from the system clock when null) when desired_status
// is not empty, and "fotaStatus" when fota_status is neither empty, null nor an empty object or
// array. "" when the parameter tree cannot be read.
std::string build_reported_twin(const Service_Address &service, const std::string &desired_status,
                                const std::string &fota_status, Current_Time_Iface *clock = nullptr);
// The same document unprinted: null when the parameter tree cannot be read.
nlohmann::json build_reported_tree(const Service_Address &service, const std::string &desired_status,
                                   const std::string &fota_status, Current_Time_Iface *clock = nullptr);

// 0 queued or merged into the last document; -1 when the document or the last queued text does
// not parse as a JSON object (nothing changes). With may_merge false the document is queued on its
// own (behind a document the hub refused, which must not take in the ones behind it).
int twin_queue_push(std::deque<std::string> &queue, const std::string &document, bool may_merge = true);
// The same for a document parsed already, which is a JSON object.
int twin_queue_push_object(std::deque<std::string> &queue, const nlohmann::json &payload, bool may_merge = true);

// A JSON array of the documents, front first ("null" for none); a text that does not parse ends
// the array there. The documents are taken as they are (compact, as every push leaves them).
std::string twin_queue_serialize(const std::deque<std::string> &queue);

// Appends the stored array's documents to the queue: 0 (also for "null"); -1 when the text is not
// JSON or neither an array nor null.
int twin_queue_restore(std::deque<std::string> &queue, const std::string &stored);

// The desiredStatus answer to a desired document (text) of the given "$version"; fota_ack is the
// firmware job's acknowledgement ({"fota": {...}}) or empty. deadline_seconds bounds the writing
// of the whole document.
std::string process_desired_twin(const Service_Address &service, const std::string &desired, int version,
                                 const std::string &fota_ack,
                                 int64_t deadline_seconds = TWIN_DESIRED_DEADLINE_SECONDS);

// The answer to a rejected desired document: {"status", "statusCode", "StatusDetail",
// "StatusDetailCode", "response_tree": null, "message"} in that order; extra, when not empty,
// follows the detail's message after one blank.
std::string make_twin_response(int status, int detail, const std::string &extra);

// The firmware job's acceptance, the acknowledgement handed to process_desired_twin.
std::string twin_fota_acceptance();

