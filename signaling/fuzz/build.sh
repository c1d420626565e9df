#!/bin/sh
# Builds the protocol decoding fuzz target with clang and libFuzzer (not part of the main
# build, which uses g++). Usage: signaling/fuzz/build.sh [out-dir]; needs a configured
# release build in build/records (or ZORV_BUILD_DIR) for the runtime library.
# Run:   <out-dir>/protocol_fuzz -max_total_time=300 <out-dir>/corpus signaling/fuzz/corpus
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/fuzz}
build=${ZORV_BUILD_DIR:-$root/build/records}
mkdir -p "$out/obj" "$out/corpus"
cmake --build "$build" --target zorv_runtime -j3 >/dev/null

src=$root/signaling/src/protocol
# clang 14 lacks what libstdc++ needs for std::expected, so the fuzzed code avoids it; the
# text helpers that use the runtime's debug formatting are built by g++ without coverage.
flags="-std=c++2b -O1 -g -fno-omit-frame-pointer -I$root/signaling/src -I$root/runtime/include"
objs=""
for f in wire record_info codec_core track data_track room join session updates signal_request \
         signal_response data_stream data_packet join_request; do
  clang++ $flags -fsanitize=fuzzer-no-link,address,undefined -c "$src/$f.cpp" -o "$out/obj/$f.o"
  objs="$objs $out/obj/$f.o"
done
g++ -std=c++23 -O1 -g -I$root/signaling/src -I$root/runtime/include -c "$src/text.cpp" -o "$out/obj/text.o"
clang++ $flags -fsanitize=fuzzer,address,undefined "$root/signaling/fuzz/protocol_fuzz.cpp" $objs "$out/obj/text.o" \
  "$build/runtime/libzorv_runtime.a" -lfmt -lstdc++ -o "$out/protocol_fuzz"
echo "$out/protocol_fuzz"
