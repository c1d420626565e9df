#!/bin/sh
# Builds the video fuzz target (AV1 access units, H.26x packet buffer) with clang and libFuzzer
# (not part of the main build, which uses g++). Our code is instrumented; tg_owt is linked as
# Debian ships it, with the defines and libraries the configured build uses for it.
# Usage: webrtc-bridge/fuzz/build.sh [out-dir]; needs a configured release build in
# build/release (or ZORV_BUILD_DIR) with zorv_video_coding_test built.
# Run:   <out-dir>/video_fuzz -max_total_time=300 <out-dir>/corpus webrtc-bridge/fuzz/corpus
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/fuzz-video}
build=${ZORV_BUILD_DIR:-$root/build/release}
mkdir -p "$out/obj" "$out/corpus"

compile=$(ninja -C "$build" -t commands webrtc-bridge/CMakeFiles/zorv_bridge_video.dir/src/video_coding/h26x_packet_buffer.cpp.o | tail -1)
cflags=$(printf '%s\n' $compile | awk '/^-D|^-I/ {print} prev=="-isystem" {print "-isystem " $0} {prev=$0}' | tr '\n' ' ')
link=$(ninja -C "$build" -t commands webrtc-bridge/tests/video/zorv_video_coding_test | tail -1)
libs=$(printf '%s\n' $link | grep -E '^/usr/.*\.(a|so)(\.[0-9.]+)?$|^-l' | grep -v -E 'gtest|gmock' | tr '\n' ' ')

flags="-std=c++20 -O1 -g -fno-omit-frame-pointer $cflags -I$root/webrtc-bridge/fuzz"
objs=""
for f in src/video_coding/av1_access_unit.cpp src/video_coding/h26x_packet_buffer.cpp fuzz/video_fuzz_driver.cpp; do
  o="$out/obj/$(basename "$f" .cpp).o"
  clang++ $flags -fsanitize=fuzzer-no-link,address,undefined -c "$root/webrtc-bridge/$f" -o "$o"
  objs="$objs $o"
done
clang++ $flags -fsanitize=fuzzer,address,undefined "$root/webrtc-bridge/fuzz/video_fuzz.cpp" $objs $libs -lstdc++ \
  -lpthread -ldl -o "$out/video_fuzz"
echo "$out/video_fuzz"
