#include "tray/connection_options_context.h"

ConnectionOptionsContext::ConnectionOptionsContext() : exec(std::make_shared<OrvoCommon::PostponedExec>()) {}

ConnectionOptionsContext::~ConnectionOptionsContext() = default;
