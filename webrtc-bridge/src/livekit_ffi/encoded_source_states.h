#pragma once
// The states a video source shares with each pre-encoded frame it makes (rate-control target,
// delivery order) are those of the video coding layer's frame buffer.
#include "video_coding/encoded_video_frame_buffer.h"
