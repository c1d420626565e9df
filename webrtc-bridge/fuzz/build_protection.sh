#!/bin/sh
# Builds the protection fuzz target (frame decryption, packet trailer parser) with clang and
# libFuzzer (not part of the main build, which uses g++). Our code is instrumented; OpenSSL is
# linked as Debian ships it.
# Usage: webrtc-bridge/fuzz/build_protection.sh [out-dir]; needs a configured release build in
# build/release (or ZORV_BUILD_DIR).
# Run:   <out-dir>/protection_fuzz -max_total_time=300 <out-dir>/corpus webrtc-bridge/fuzz/protection_corpus
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/fuzz-protection}
build=${ZORV_BUILD_DIR:-$root/build/release}
mkdir -p "$out/obj" "$out/corpus"

compile=$(ninja -C "$build" -t commands webrtc-bridge/CMakeFiles/zorv_bridge_protection.dir/src/protection/frame_format.cpp.o | tail -1)
cflags=$(printf '%s\n' $compile | awk '/^-D|^-I/ {print} prev=="-isystem" {print "-isystem " $0} {prev=$0}' | tr '\n' ' ')

flags="-std=c++20 -O1 -g -fno-omit-frame-pointer $cflags -I$root/webrtc-bridge/fuzz"
objs=""
for f in src/protection/frame_format.cpp src/protection/frame_sealing.cpp src/protection/crypto.cpp \
         src/protection/packet_trailer_format.cpp fuzz/protection_fuzz_driver.cpp; do
  o="$out/obj/$(basename "$f" .cpp).o"
  clang++ $flags -fsanitize=fuzzer-no-link,address,undefined -c "$root/webrtc-bridge/$f" -o "$o"
  objs="$objs $o"
done
clang++ $flags -fsanitize=fuzzer,address,undefined "$root/webrtc-bridge/fuzz/protection_fuzz.cpp" $objs \
  -lcrypto -lstdc++ -lpthread -o "$out/protection_fuzz"
echo "$out/protection_fuzz"
