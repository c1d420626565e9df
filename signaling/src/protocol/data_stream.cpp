/*
 * Builds the descriptor tables through which the codec encodes, decodes and prints data stream and
 * RPC records. Decoding looks a field up by its number, the text form follows table order, and
 * writing sorts by number. One-of groups take their numbers from the Member types in the header,
 * so their names here must follow the variant's order.
 */
#include "protocol/data_stream.h"

#include "protocol/describe.h"

namespace livekit_protocol {

// Names are looked up by value: 3 gives "Reaction", while 4 is out of range and yields an empty
// name, so the text form shows 4.
ZORV_ENUM_NAMES(DataStreamOperationType, "Create", "Update", "Delete", "Reaction")
ZORV_ENUM_NAMES(DataStreamCompression, "None", "DeflateRaw")

ZORV_DESCRIBE(TextHeader, "TextHeader", F(operation_type, 1), F(version, 2), F(reply_to_stream_id, 3),
              F(attached_stream_ids, 4), F(generated, 5))
ZORV_DESCRIBE(ByteHeader, "ByteHeader", F(name, 1))
ZORV_DESCRIBE(DataStreamHeader, "Header", F(stream_id, 1), F(timestamp, 2), F(topic, 3), F(mime_type, 4),
              F(total_length, 5), F(encryption_type, 7), F(attributes, 8), F(inline_content, 11),
              F(compression, 12), ONEOF(content_header, {"TextHeader", "ByteHeader"}))
ZORV_DESCRIBE(DataStreamChunk, "Chunk", F(stream_id, 1), F(chunk_index, 2), F(content, 3), F(version, 4), F(iv, 5))
ZORV_DESCRIBE(DataStreamTrailer, "Trailer", F(stream_id, 1), F(reason, 2), F(attributes, 3))
ZORV_DESCRIBE(RpcRequest, "RpcRequest", F(id, 1), F(method, 2), F(payload, 3), F(response_timeout_ms, 4),
              F(version, 5), F(compressed_payload, 6))
ZORV_DESCRIBE(RpcAck, "RpcAck", F(request_id, 1))
ZORV_DESCRIBE(RpcError, "RpcError", F(code, 1), F(message, 2), F(data, 3))
ZORV_DESCRIBE(RpcResponse, "RpcResponse", F(request_id, 1), ONEOF(value, {"Payload", "Error", "CompressedPayload"}))

}  // namespace livekit_protocol
