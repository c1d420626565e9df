// The command that asks for a localStorage rewrite at the next opportunity.
#pragma once

#include <filesystem>

#include "lib/commands.h"

namespace zorv_lib::local_storage {

// The body of local_storage_rewrite; `data_folder` empty when the folders do not resolve.
void register_commands(commands::Dispatcher& dispatcher, std::filesystem::path data_folder);

}  // namespace zorv_lib::local_storage
