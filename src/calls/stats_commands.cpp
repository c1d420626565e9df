// call_stats: the statistics of one call, built anew for every request; an unknown room answers
// every value null and no entries.
#include "calls/stats_commands.h"

#include "calls/command_contract.h"
#include "calls/stats_json.h"

namespace zorv_lib::calls {

namespace {

boost::asio::awaitable<Outcome> stats(std::shared_ptr<zorv_call::session::CallSession> session, std::string room) {
  auto gathered = co_await zorv_call::session::call_stats(std::move(session), std::move(room));
  co_return call_stats_json(gathered);
}

}  // namespace

void register_stats_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  set_call_body(dispatcher, Command::call_stats, [engine](Call& call) {
    answer_from_task(call, *engine, stats(engine->get(), call.args["room"].get<std::string>()));
  });
}

}  // namespace zorv_lib::calls
