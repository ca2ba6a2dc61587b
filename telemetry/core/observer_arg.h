// The argument of every Observer_Iface::update in the agent: a value of any type and the reason of
// the last failed typed access.
//
// The sender puts what it hands over in value (the change notification a text; delivery
// confirmations, firmware status documents and split requests their own types); the observer takes
// it out with a typed accessor, which never throws: a type mismatch gives an empty result, sets the
// caller's failure flag and leaves the reason in the error text for the caller to log. An argument
// is a plain value object, made and destroyed around one update call on the sender's thread; it
// takes no lock.
#pragma once

#include <any>
#include <nlohmann/json.hpp>
#include <string>

class Observer_Arg {
public:
    Observer_Arg() = default;

    // The value as a text; on a type mismatch "" with *failed set and the error text composed.
    std::string getString(bool *failed);
    // The value as a JSON document (a copy); on a type mismatch [null] with *failed set and the
    // error text composed.
    nlohmann::json getJson(bool *failed);
    // A copy of the error text ("" until a typed access failed).
    std::string error() const;
    // The error text after a failed typed access: accessor, ",", reason, ",", "1" when value holds
    // anything else "0", ",", the run-time type name of the held value.
    void set_cast_error(const std::string &accessor, const std::string &reason);

    std::any value;

private:
    std::string error_text;
};
