#include "report_entity.h"

int Report_Entity::add_compressor(Report_Compression_Iface *compressor, const std::string &compressor_name)
{
    return compressors.emplace(compressor_name, compressor).second ? 0 : -1;
}

void Report_Entity::set_payload(const std::string &text)
{
    payload_text = text;
    no_payload = false;
}

int Report_Entity::generate()
{
    if (!generator) {
        no_payload = true;
        return -1;
    }
    int rc = 0;
    set_payload(generator->generate(&rc));
    return rc;
}

int Report_Entity::validate()
{
    if (!validator) {
        return -1;
    }
    return validator->validate(payload_text);
}

int Report_Entity::compress(const std::string &compressor_name)
{
    auto found = compressors.find(compressor_name);
    if (found == compressors.end()) {
        return -1;
    }
    return found->second->compress(payload_text);
}
