/*
 * Creates the executor on construction, so GetPostponedExec always has one to share.
 */
#include "tray/connection_options_context.h"

ConnectionOptionsContext::ConnectionOptionsContext() : exec_(std::make_shared<OrvoCommon::PostponedExec>()) {}

ConnectionOptionsContext::~ConnectionOptionsContext() = default;
