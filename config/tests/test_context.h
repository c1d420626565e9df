#pragma once
// The program's context, built once for the tests that only read it.
#include <gtest/gtest.h>

#include "zorv_lib/config/context.h"

namespace zorv_lib::config::testing {

inline const AppContext& program_context() {
  static const AppContext ctx = [] {
    ContextSources sources = ContextSources::built_in();
    sources.env = [](std::string_view) { return std::optional<std::string>(); };
    auto built = try_generated_context(AssetTable{}, sources);
    if (!built) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    return std::move(*built);
  }();
  return ctx;
}

}  // namespace zorv_lib::config::testing
