/*
 * Connects the rewrite command to the marker file: the call only leaves the marker and resolves
 * with null, or is rejected with the reason, and the database itself is not touched.
 */
#include "local_storage/local_storage_commands.h"

#include "local_storage/rewrite.h"

namespace zorv_lib::local_storage {

void register_commands(commands::Dispatcher& dispatcher, std::filesystem::path data_folder) {
  dispatcher.set_body(commands::Command::local_storage_rewrite, [data_folder](commands::Call& call) {
    if (data_folder.empty()) return call.responder.reject("the local data folder could not be resolved");
    if (auto marked = mark_for_rewrite(data_folder); !marked) return call.responder.reject(marked.error());
    call.responder.resolve(nullptr);
  });
}

}  // namespace zorv_lib::local_storage
