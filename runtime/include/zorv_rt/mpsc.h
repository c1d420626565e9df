#pragma once
// Multi-producer, single-consumer channels: unbounded and bounded.
#include "zorv_rt/mpsc_bounded.h"
#include "zorv_rt/mpsc_unbounded.h"
