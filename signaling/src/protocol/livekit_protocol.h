#pragma once
// Every record, enumeration and envelope of the LiveKit protocol. Encoding and decoding:
// protocol/codec.h.
#include "protocol/data_packet.h"
#include "protocol/data_stream.h"
#include "protocol/data_track.h"
#include "protocol/join.h"
#include "protocol/join_request.h"
#include "protocol/room.h"
#include "protocol/session.h"
#include "protocol/signal_request.h"
#include "protocol/signal_response.h"
#include "protocol/track.h"
#include "protocol/types.h"
#include "protocol/updates.h"
