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
link=$(ninja -C "$build" -t commands webrtc-bridge/tests/protection/zorv_protection_faults_test | tail -1)
libs=$(printf '%s\n' $link | grep -E '^/usr/.*\.(a|so)(\.[0-9.]+)?$|^-l' | grep -v -E 'gtest|gmock' | tr '\n' ' ')

flags="-std=c++2b -O1 -g -fno-omit-frame-pointer $cflags -I$root/webrtc-bridge/fuzz"
objs=""
# Clang 14 cannot compile std::source_location with this libstdc++: the crypto primitives (OpenSSL
# calls) and the panic hook are built with g++, uninstrumented.
for f in src/protection/crypto.cpp fuzz/fuzz_panic.cpp; do
  o="$out/obj/$(basename "$f" .cpp).o"
  g++ -std=c++23 -O1 -g $cflags -c "$root/webrtc-bridge/$f" -o "$o"
  objs="$objs $o"
done
for f in src/protection/frame_format.cpp src/protection/frame_sealing.cpp \
         src/protection/packet_trailer_format.cpp fuzz/protection_fuzz_driver.cpp; do
  o="$out/obj/$(basename "$f" .cpp).o"
  clang++ $flags -fsanitize=fuzzer-no-link,address,undefined -c "$root/webrtc-bridge/$f" -o "$o"
  objs="$objs $o"
done
clang++ $flags -fsanitize=fuzzer,address,undefined "$root/webrtc-bridge/fuzz/protection_fuzz.cpp" $objs \
  $libs -lcrypto -lstdc++ -lpthread -ldl -o "$out/protection_fuzz"
echo "$out/protection_fuzz"
