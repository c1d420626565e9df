/*
 * Binds the data track and blob records to field numbers and text names. Nested records are
 * reached through their own descriptor(), each a function-local static built on first use, so the
 * order of definitions here does not matter. The same member can have different numbers in
 * different records: name is 3 in DataTrackInfo but 2 in PublishDataTrackRequest, so entries
 * cannot be copied between tables unchanged.
 */
#include "protocol/data_track.h"

#include "protocol/describe.h"

namespace livekit_protocol {

// A name's position is its enumerator's value, so a new value goes at its own index, with an empty
// string for a gap. Json is index 7; 8 or -1 finds no name and is printed as a number.
ZORV_ENUM_NAMES(DataTrackWellKnownFrameEncoding, "Unspecified", "Ros1", "Cdr", "Protobuf", "Flatbuffer", "Cbor",
                "Msgpack", "Json")
ZORV_ENUM_NAMES(DataTrackWellKnownSchemaEncoding, "Unspecified", "Protobuf", "Flatbuffer", "Ros1Msg", "Ros2Msg",
                "Ros2Idl", "OmgIdl", "JsonSchema")

ZORV_DESCRIBE(DataTrackFrameEncoding, "DataTrackFrameEncoding", ONEOF(value, {"WellKnown", "Custom"}))
ZORV_DESCRIBE(DataTrackSchemaEncoding, "DataTrackSchemaEncoding", ONEOF(value, {"WellKnown", "Custom"}))
ZORV_DESCRIBE(DataTrackSchemaId, "DataTrackSchemaId", F(name, 1), F(encoding, 2))

ZORV_DESCRIBE(DataTrackInfo, "DataTrackInfo", F(pub_handle, 1), F(sid, 2), F(name, 3), F(encryption, 4),
              F(frame_encoding, 5), F(schema, 6))

ZORV_DESCRIBE(PublishDataTrackRequest, "PublishDataTrackRequest", F(pub_handle, 1), F(name, 2), F(encryption, 3),
              F(frame_encoding, 4), F(schema, 5))
ZORV_DESCRIBE(PublishDataTrackResponse, "PublishDataTrackResponse", F(info, 1))
ZORV_DESCRIBE(UnpublishDataTrackRequest, "UnpublishDataTrackRequest", F(pub_handle, 1))
ZORV_DESCRIBE(UnpublishDataTrackResponse, "UnpublishDataTrackResponse", F(info, 1))

ZORV_DESCRIBE(DataTrackSubscriptionOptions, "DataTrackSubscriptionOptions", F(target_fps, 1))
ZORV_DESCRIBE(UpdateDataSubscription::Update, "Update", F(track_sid, 1), F(subscribe, 2), F(options, 3))
ZORV_DESCRIBE(UpdateDataSubscription, "UpdateDataSubscription", F(updates, 1))

ZORV_DESCRIBE(PublishedDataTrack, "PublishedDataTrack", F(publisher_identity, 1), F(publisher_sid, 2),
              F(track_sid, 3))
ZORV_DESCRIBE(DataTrackSubscriberHandles, "DataTrackSubscriberHandles", F(sub_handles, 1))

ZORV_DESCRIBE(DataBlobKey, "DataBlobKey", ONEOF(key, {"Generic", "SchemaId"}))
ZORV_DESCRIBE(DataBlob, "DataBlob", F(key, 1), F(contents, 2))
ZORV_DESCRIBE(StoreDataBlobRequest, "StoreDataBlobRequest", F(request_id, 1), F(blob, 2))
ZORV_DESCRIBE(StoreDataBlobResponse, "StoreDataBlobResponse", F(request_id, 1), F(key, 2))
ZORV_DESCRIBE(GetDataBlobRequest, "GetDataBlobRequest", F(request_id, 1), F(aux_text, 2), F(key, 3))
ZORV_DESCRIBE(GetDataBlobResponse, "GetDataBlobResponse", F(request_id, 1), F(blob, 2))

}  // namespace livekit_protocol
