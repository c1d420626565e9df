/*
 * Supplies the enumerator names and the descriptor tables for the track, codec and layer records.
 * A describe entry ties a struct field to its protobuf field number, and FN also gives a differing
 * name, here "r#type" for type, as Rust spells an identifier that is a keyword. Numbers belong to
 * one record and do not carry over: type is 2 in TrackInfo but 3 in AddTrackRequest, and
 * SimulcastCodec goes from 2 to 4.
 */
#include "protocol/track.h"

#include "protocol/describe.h"

namespace livekit_protocol {

// The names stand in the order of the enumerators in the header, whose values start at 0 and have
// no gaps. In TrackSource the fourth name, "ScreenShare", thus belongs to value 3. A new
// enumerator needs its name added at the matching place, or the later names no longer line up.
ZORV_ENUM_NAMES(TrackType, "Audio", "Video", "Data")
ZORV_ENUM_NAMES(TrackSource, "Unknown", "Camera", "Microphone", "ScreenShare", "ScreenShareAudio")
ZORV_ENUM_NAMES(VideoQuality, "Low", "Medium", "High", "Off")
ZORV_ENUM_NAMES(AudioTrackFeature, "TfStereo", "TfNoDtx", "TfAutoGainControl", "TfEchoCancellation",
                "TfNoiseSuppression", "TfEnhancedNoiseCancellation", "TfPreconnectBuffer")
ZORV_ENUM_NAMES(BackupCodecPolicy, "PreferRegression", "Simulcast", "Regression")
ZORV_ENUM_NAMES(PacketTrailerFeature, "PtfUserTimestamp", "PtfFrameId", "PtfUserData")
ZORV_ENUM_NAMES(Encryption::Type, "None", "Gcm", "Custom")
ZORV_ENUM_NAMES(VideoLayer::Mode, "Unused", "OneSpatialLayerPerStream", "MultipleSpatialLayersPerStream",
                "OneSpatialLayerPerStreamIncompleteRtcpSr")

ZORV_DESCRIBE(VideoLayer, "VideoLayer", F(quality, 1), F(width, 2), F(height, 3), F(bitrate, 4), F(ssrc, 5),
              F(spatial_layer, 6), F(rid, 7), F(repair_ssrc, 8))

ZORV_DESCRIBE(Codec, "Codec", F(mime, 1), F(fmtp_line, 2))

ZORV_DESCRIBE(TimedVersion, "TimedVersion", F(unix_micro, 1), F(ticks, 2))

ZORV_DESCRIBE(SimulcastCodecInfo, "SimulcastCodecInfo", F(mime_type, 1), F(mid, 2), F(cid, 3), F(layers, 4),
              F(video_layer_mode, 5), F(sdp_cid, 6))

ZORV_DESCRIBE(TrackInfo, "TrackInfo", F(sid, 1), FN(type, 2, "r#type"), F(name, 3), F(muted, 4), F(width, 5),
              F(height, 6), F(simulcast, 7), F(disable_dtx, 8), F(source, 9), F(layers, 10), F(mime_type, 11),
              F(mid, 12), F(codecs, 13), F(stereo, 14), F(disable_red, 15), F(encryption, 16), F(stream, 17),
              F(version, 18), F(audio_features, 19), F(backup_codec_policy, 20), F(packet_trailer_features, 21))

ZORV_DESCRIBE(SimulcastCodec, "SimulcastCodec", F(codec, 1), F(cid, 2), F(layers, 4), F(video_layer_mode, 5))

ZORV_DESCRIBE(AddTrackRequest, "AddTrackRequest", F(cid, 1), F(name, 2), FN(type, 3, "r#type"), F(width, 4),
              F(height, 5), F(muted, 6), F(disable_dtx, 7), F(source, 8), F(layers, 9), F(simulcast_codecs, 10),
              F(sid, 11), F(stereo, 12), F(disable_red, 13), F(encryption, 14), F(stream, 15),
              F(backup_codec_policy, 16), F(audio_features, 17), F(packet_trailer_features, 18))

ZORV_DESCRIBE(UpdateLocalAudioTrack, "UpdateLocalAudioTrack", F(track_sid, 1), F(features, 2))

ZORV_DESCRIBE(UpdateLocalVideoTrack, "UpdateLocalVideoTrack", F(track_sid, 1), F(width, 2), F(height, 3))

}  // namespace livekit_protocol
