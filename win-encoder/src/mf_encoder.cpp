/*
 * Sets up the first encoder transform that accepts the wanted format, then feeds it pictures and
 * collects Annex B access units. create tries the candidates in order and returns an encoder that
 * is already streaming; submit passes in one picture and calls process_output until nothing more
 * is ready. The parameter sets are remembered from the output type or from the stream itself, so
 * that process_output can put them before a whole picture that lacks some. The setters may be
 * called between pictures and do not report a refusal.
 */
#include "zorv_win_encoder/mf_encoder.h"

#include <cstdio>
#include <thread>

#include <zorv_rt/env.h>
#include <zorv_rt/log.h>

#include "zorv_win_encoder/encoder_settings.h"
#include "zorv_win_encoder/nal_units.h"

namespace zorv_win_encoder {
namespace {

std::shared_ptr<spdlog::logger> log() { return zorv_rt::logger("zorv_win_encoder::encoder"); }

// A refused setting is only logged at debug level, so a transform that lacks one of these
// properties can still be chosen.
void set_value(et::Transform& transform, et::Property property, uint32_t value) {
  if (auto r = transform.set_value(property, value); !r)
    log()->debug("an encoder setting was not taken: {}", r.error().text());
}

void apply_settings(et::Transform& transform, uint32_t bitrate, uint32_t frame_rate, uint32_t quality,
                    const std::vector<TryItem>& tries) {
  set_value(transform, et::Property::RateControl, 0);
  set_value(transform, et::Property::MeanBitRate, bitrate);
  set_value(transform, et::Property::LowLatency, 1);
  set_value(transform, et::Property::BPictures, 0);
  // At 30 frames a second this is 108,000 pictures, an hour's worth, so in practice whole pictures
  // come from the ForceKeyFrame request in submit.
  set_value(transform, et::Property::GOP, frame_rate * 3600);
  set_value(transform, et::Property::MaxQP, ceiling_qp_for(bitrate));
  set_value(transform, et::Property::QualityVsSpeed, quality);
  // The tried items go last so that they override the defaults above. Boolean ones are reduced to
  // 0 or 1 first.
  for (const TryItem& item : tries) {
    const uint32_t value = item.boolean ? (item.value != 0) : item.value;
    if (auto r = transform.set_value(item.property, value)) {
      std::fprintf(stderr, "tried %s: taken\n", item.name.c_str());
    } else {
      std::fprintf(stderr, "tried %s: not taken: %s\n", item.name.c_str(), r.error().text().c_str());
    }
  }
}

}  // namespace

MfEncoder::~MfEncoder() {
  // The transform is absent until create moves it in. The results below are dropped because a
  // destructor has no caller to tell.
  if (!transform_) return;
  (void)transform_->process_message(et::Message::NotifyEndStreaming);
  (void)transform_->process_message(et::Message::CommandFlush);
}

void MfEncoder::read_parameter_sets(const et::MediaType& type) {
  // A type without a header, or with no parameter sets in it, leaves the remembered sets as they
  // were.
  if (type.sequence_header.empty()) return;
  auto sets = extract_parameter_sets(type.sequence_header, hevc_);
  if (sets.empty()) return;
  parameter_sets_ = std::move(sets);
  log()->info("the encoder says it makes with parameter sets of {} bytes", parameter_sets_.size());
}

std::optional<MfEncoder::Made> MfEncoder::create(uint32_t width, uint32_t height, uint32_t frame_rate,
                                                 uint64_t bitrate, bool hevc, bool given_textures) {
  const auto mode = zorv_rt::env_var("ZORV_ENCODER");
  if (mode && *mode == "off") return std::nullopt;
  const bool software = mode && *mode == "software";
  // The transform takes a 32-bit rate, so a larger one is capped instead of wrapping to a small
  // number.
  const uint32_t clamped = static_cast<uint32_t>(std::min<uint64_t>(bitrate, UINT32_MAX));
  const et::Subtype subtype = hevc ? et::Subtype::HEVC : et::Subtype::H264;

  et::Error last{et::kFail, "no candidate"};
  // Even in "software" mode the hardware candidates come first; the software pass is reached only
  // when none of them could be set up. An enumeration error ends the search, including any pass
  // still to come.
  std::vector<std::pair<uint32_t, bool>> passes = {{et::kEnumHardware | et::kEnumSortAndFilter, true}};
  if (software) passes.push_back({et::kEnumSyncMft | et::kEnumSortAndFilter, false});
  for (const auto& [flags, hardware] : passes) {
    auto candidates = et::enumerate(flags, subtype);
    if (!candidates) {
      last = candidates.error();
      break;
    }
    for (const et::Activation& activation : *candidates) {
      // Each early return gives up this candidate alone: its transform is released, the error is
      // kept in last and the loop goes on to the next.
      auto made = [&]() -> et::Result<std::unique_ptr<MfEncoder>> {
        auto transform = et::Transform::activate(activation);
        if (!transform) return std::unexpected(transform.error());
        auto& t = **transform;
        t.set_low_latency(true);
        if (given_textures && !t.d3d11_aware())
          return std::unexpected(et::Error{et::kFail, "the encoder takes no textures"});
        const uint32_t quality = encoder_quality(zorv_rt::env_var("ZORV_ENCODER_QUALITY"));
        const auto tries = parse_try_list(zorv_rt::env_var("ZORV_ENCODER_TRY"));
        apply_settings(t, clamped, frame_rate, quality, tries);
        et::MediaType output{subtype, width, height, frame_rate, clamped, 1, {}};
        if (!hevc) {
          auto profile = zorv_rt::env_var("ZORV_ENCODER_PROFILE");
          auto number = profile ? parse_u32(*profile) : std::nullopt;
          // For H.264, an unset or unreadable ZORV_ENCODER_PROFILE gives 100.
          output.profile = number ? *number : 100;
        }
        // Media Foundation encoders want the output type before the input type, so this order
        // matters.
        if (auto r = t.set_output_type(output); !r) return std::unexpected(r.error());
        if (auto r = t.set_input_type({et::Subtype::NV12, width, height, frame_rate, 0, 0, {}}); !r)
          return std::unexpected(r.error());
        // The settings are applied a second time now that both types are set, so every tried item
        // is printed twice for a candidate that gets this far.
        apply_settings(t, clamped, frame_rate, quality, tries);
        (void)t.process_message(et::Message::CommandFlush);
        if (auto r = t.process_message(et::Message::NotifyBeginStreaming); !r) return std::unexpected(r.error());
        if (auto r = t.process_message(et::Message::NotifyStartOfStream); !r) return std::unexpected(r.error());
        std::unique_ptr<MfEncoder> encoder(new MfEncoder());
        // hevc_ has to be set before read_parameter_sets, which uses it to tell the NAL unit types
        // apart.
        encoder->hevc_ = hevc;
        encoder->width_ = width;
        encoder->height_ = height;
        encoder->frame_rate_ = frame_rate;
        encoder->mean_bitrate_set_ = clamped;
        if (auto type = t.current_output_type()) encoder->read_parameter_sets(*type);
        encoder->output_wait_ = zorv_win_encoder::output_wait(zorv_rt::env_var("ZORV_ENCODER_WAIT"), frame_rate);
        encoder->transform_ = std::move(*transform);
        return encoder;
      }();
      if (made) {
        log()->info("the screen is encoded by {} (of the graphics card: {}, given textures: {})",
                    activation.friendly_name, hardware, given_textures);
        return Made{std::move(*made), activation.friendly_name, hardware};
      }
      last = made.error();
      log()->warn("the encoder {} was not taken: {}", activation.friendly_name, last.text());
    }
  }
  log()->info("no encoder of the graphics card for the screen: {}", last.text());
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> MfEncoder::output_wait_for_submit() const {
  if (!output_wait_) return std::nullopt;
  // Multiplying before dividing keeps the half: 16,666 µs become 24,999 µs.
  return *output_wait_ * 3 / 2;
}

void MfEncoder::set_max_qp(uint32_t qp) { (void)transform_->set_value(et::Property::MaxQP, qp); }
// 51 is the coarsest QP of 8-bit H.264 and H.265, so a larger floor is lowered to it.
void MfEncoder::set_min_qp(uint32_t qp) { (void)transform_->set_value(et::Property::MinQP, std::min(qp, 51u)); }
void MfEncoder::set_mean_bitrate(uint32_t bitrate) {
  // Records the rate that was asked for, even if the transform refuses it.
  mean_bitrate_set_ = bitrate;
  (void)transform_->set_value(et::Property::MeanBitRate, bitrate);
}

et::Result<std::vector<EncodedOutput>> MfEncoder::submit(const et::InputSample& in, uint64_t capture_us, bool whole,
                                                         std::optional<std::chrono::nanoseconds>) {
  // Must come before process_input so that the request applies to this picture and not to a later
  // one.
  if (whole) (void)transform_->set_value(et::Property::ForceKeyFrame, 1);
  et::InputSample sample = in;
  // Media Foundation counts time in units of 100 ns: 1 µs is 10 units, and a picture at 30 frames
  // a second lasts 333,333.
  sample.time = static_cast<int64_t>(capture_us) * 10;
  sample.duration = 10'000'000 / std::max(frame_rate_, 1u);
  // The software transforms are synchronous: what they finish is taken right away.
  if (auto r = transform_->process_input(sample); !r) return std::unexpected(r.error());
  std::vector<EncodedOutput> collected;
  for (;;) {
    auto out = process_output();
    // An error while collecting fails the whole call, and the units gathered so far are discarded
    // with it.
    if (!out) return std::unexpected(out.error());
    if (!*out) return collected;
    collected.push_back(std::move(**out));
  }
}

et::Result<std::optional<EncodedOutput>> MfEncoder::process_output() {
  auto sample = transform_->process_output();
  if (!sample) {
    if (sample.error().code == et::kNeedMoreInput) return std::nullopt;
    // The transform wants its output type agreed again: the first type it offers is accepted, its
    // parameter sets are remembered, and this call yields no access unit.
    if (sample.error().code == et::kStreamChange) {
      if (auto type = transform_->output_available_type(0)) {
        (void)transform_->set_output_type(*type);
        read_parameter_sets(*type);
      }
      return std::nullopt;
    }
    return std::unexpected(sample.error());
  }
  EncodedOutput out;
  out.bytes = std::move(sample->data);
  // Back from 100 ns units to microseconds; a sample without a time gets 0.
  out.time = sample->time.value_or(0) / 10;
  const AccessUnitKind kind = access_unit_kind(out.bytes, hevc_);
  out.whole = kind.whole;
  // A unit that carries the full sets refreshes the remembered ones, so later pictures get the
  // newest. In H.265, a whole picture with only type 19 goes out as 32, 33, 34, 19, and a receiver
  // can start decoding there. With nothing remembered, the unit passes unchanged.
  if (kind.all_parameter_sets) {
    parameter_sets_ = extract_parameter_sets(out.bytes, hevc_);
  } else if (kind.whole && !parameter_sets_.empty()) {
    log()->debug("a whole picture came without all its parameter sets: they are put in front");
    out.bytes = with_parameter_sets_in_front(out.bytes, parameter_sets_, hevc_);
  }
  return out;
}

bool can_make_h265() {
  // Sets up a real encoder and destroys it at once, so the probe costs a full set-up and obeys
  // ZORV_ENCODER. It does not ask for textures, so true says nothing about an encoder that must
  // take them.
  return MfEncoder::create(1280, 720, 30, 2'000'000, true, false).has_value();
}

}  // namespace zorv_win_encoder
