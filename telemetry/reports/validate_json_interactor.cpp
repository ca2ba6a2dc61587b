#include "validate_json_interactor.h"

Validate_JSON_Interactor::Validate_JSON_Interactor(std::string schema_text, Json_Vali *checker)
    : schema(std::move(schema_text)), validator(checker)
{
}

int Validate_JSON_Interactor::validate(std::string payload)
{
    Validator_Iface *port = validator;
    return port->validate(schema, payload);
}
