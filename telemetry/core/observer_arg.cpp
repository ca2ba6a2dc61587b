#include "observer_arg.h"

std::string Observer_Arg::getString(bool *failed)
{
    *failed = false;
    error_text.clear();
    try {
        return std::any_cast<std::string>(value);
    } catch (const std::bad_any_cast &mismatch) {
        set_cast_error("getString", mismatch.what());
        *failed = true;
        return "";
    }
}

nlohmann::json Observer_Arg::getJson(bool *failed)
{
    *failed = false;
    error_text.clear();
    try {
        return std::any_cast<nlohmann::json>(value);
    } catch (const std::bad_any_cast &mismatch) {
        set_cast_error("getJson", mismatch.what());
        *failed = true;
        return nlohmann::json::array({nullptr});
    }
}

std::string Observer_Arg::error() const
{
    return error_text;
}

void Observer_Arg::set_cast_error(const std::string &accessor, const std::string &reason)
{
    error_text = accessor + "," + reason + "," + (value.has_value() ? "1" : "0") + "," + value.type().name();
}
