/*
 * Value records for publishing and subscribing to data tracks and for storing and fetching blobs.
 * Nested records are optional, so an absent one stays distinct from one whose fields are all at
 * their defaults, which is still written with length 0. DataTrackSchemaId serves both as a track's
 * schema and as one form of blob key.
 */
#pragma once
// Data tracks and data blobs.
#include "protocol/track.h"

namespace livekit_protocol {

// These numbers travel on the wire, so renumbering changes what a peer reads.
enum class DataTrackWellKnownFrameEncoding : std::int32_t {
  Unspecified = 0,
  Ros1 = 1,
  Cdr = 2,
  Protobuf = 3,
  Flatbuffer = 4,
  Cbor = 5,
  Msgpack = 6,
  Json = 7,
};
enum class DataTrackWellKnownSchemaEncoding : std::int32_t {
  Unspecified = 0,
  Protobuf = 1,
  Flatbuffer = 2,
  Ros1Msg = 3,
  Ros2Msg = 4,
  Ros2Idl = 5,
  OmgIdl = 6,
  JsonSchema = 7,
};
std::string_view enum_name(DataTrackWellKnownFrameEncoding v);
std::string_view enum_name(DataTrackWellKnownSchemaEncoding v);

struct DataTrackFrameEncoding {
  using WellKnown = Member<1, DataTrackWellKnownFrameEncoding>;
  using Custom = Member<2, std::string>;
  // WellKnown holding Unspecified (0) is still written, so it differs from an empty optional,
  // which writes nothing.
  std::optional<std::variant<WellKnown, Custom>> value{};
  ZORV_PROTO_RECORD(DataTrackFrameEncoding);
};

struct DataTrackSchemaEncoding {
  using WellKnown = Member<1, DataTrackWellKnownSchemaEncoding>;
  using Custom = Member<2, std::string>;
  std::optional<std::variant<WellKnown, Custom>> value{};
  ZORV_PROTO_RECORD(DataTrackSchemaEncoding);
};

struct DataTrackSchemaId {
  std::string name{};
  std::optional<DataTrackSchemaEncoding> encoding{};
  ZORV_PROTO_RECORD(DataTrackSchemaId);
};

struct DataTrackInfo {
  // Handle 0 is left off the wire, so after decoding it cannot be told from a missing handle.
  std::uint32_t pub_handle = 0;
  std::string sid{};
  std::string name{};
  Encryption::Type encryption{};
  std::optional<DataTrackFrameEncoding> frame_encoding{};
  std::optional<DataTrackSchemaId> schema{};
  ZORV_PROTO_RECORD(DataTrackInfo);
};

struct PublishDataTrackRequest {
  std::uint32_t pub_handle = 0;
  std::string name{};
  Encryption::Type encryption{};
  std::optional<DataTrackFrameEncoding> frame_encoding{};
  std::optional<DataTrackSchemaId> schema{};
  ZORV_PROTO_RECORD(PublishDataTrackRequest);
};

struct PublishDataTrackResponse {
  std::optional<DataTrackInfo> info{};
  ZORV_PROTO_RECORD(PublishDataTrackResponse);
};

struct UnpublishDataTrackRequest {
  std::uint32_t pub_handle = 0;
  ZORV_PROTO_RECORD(UnpublishDataTrackRequest);
};

struct UnpublishDataTrackResponse {
  std::optional<DataTrackInfo> info{};
  ZORV_PROTO_RECORD(UnpublishDataTrackResponse);
};

struct DataTrackSubscriptionOptions {
  // An explicit 0 is written and reads back as present, unlike an absent value.
  std::optional<std::uint32_t> target_fps{};
  ZORV_PROTO_RECORD(DataTrackSubscriptionOptions);
};

struct UpdateDataSubscription {
  struct Update {
    std::string track_sid{};
    // False is the default and is not written: an entry that unsubscribes without options carries
    // track_sid alone, and the reader's initialiser supplies the false.
    bool subscribe = false;
    std::optional<DataTrackSubscriptionOptions> options{};
    ZORV_PROTO_RECORD(Update);
  };
  std::vector<Update> updates{};
  ZORV_PROTO_RECORD(UpdateDataSubscription);
};

struct PublishedDataTrack {
  std::string publisher_identity{};
  std::string publisher_sid{};
  std::string track_sid{};
  ZORV_PROTO_RECORD(PublishedDataTrack);
};

struct DataTrackSubscriberHandles {
  // Each pair travels as its own entry, in ascending key order. Handle 0 omits the key inside its
  // entry and decodes as 0 again; a repeated handle replaces the earlier track.
  std::map<std::uint32_t, PublishedDataTrack> sub_handles{};
  ZORV_PROTO_RECORD(DataTrackSubscriberHandles);
};

struct DataBlobKey {
  using Generic = Member<1, std::string>;
  using SchemaId = Member<2, DataTrackSchemaId>;
  // While decoding, a SchemaId that follows a Generic replaces it only if it decodes; a second
  // SchemaId merges into the first.
  std::optional<std::variant<Generic, SchemaId>> key{};
  ZORV_PROTO_RECORD(DataBlobKey);
};

struct DataBlob {
  std::optional<DataBlobKey> key{};
  Bytes contents{};
  ZORV_PROTO_RECORD(DataBlob);
};

struct StoreDataBlobRequest {
  std::uint32_t request_id = 0;
  std::optional<DataBlob> blob{};
  ZORV_PROTO_RECORD(StoreDataBlobRequest);
};

struct StoreDataBlobResponse {
  std::uint32_t request_id = 0;
  std::optional<DataBlobKey> key{};
  ZORV_PROTO_RECORD(StoreDataBlobResponse);
};

struct GetDataBlobRequest {
  std::uint32_t request_id = 0;
  std::string aux_text{};
  std::optional<DataBlobKey> key{};
  ZORV_PROTO_RECORD(GetDataBlobRequest);
};

struct GetDataBlobResponse {
  std::uint32_t request_id = 0;
  std::optional<DataBlob> blob{};
  ZORV_PROTO_RECORD(GetDataBlobResponse);
};

}  // namespace livekit_protocol
