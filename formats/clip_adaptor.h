// Plugs a format reader of the form open(state, path) / read(state, destination) /
// close(state) / skip(state) into a ClipReader; skip moves past a frame that cannot be read.
// The state must have width, height, frame_count and next_frame; frame_index follows
// next_frame after each successful read or skip.
#pragma once

#include <new>

#include "formats/clip.h"

template <typename State, int (*Open)(State*, const char*), int (*Read)(State*, uint16_t*), void (*Close)(State*),
          int (*Skip)(State*)>
struct ClipAdaptor {
  static int open(ClipReader* reader, const char* path) {
    auto* state = new (std::nothrow) State;
    if (!state) return -1;
    if (Open(state, path) != 0) {
      delete state;
      return -1;
    }
    reader->state = state;
    reader->width = state->width;
    reader->height = state->height;
    reader->frame_count = state->frame_count;
    reader->read_frame = read;
    reader->close = close;
    reader->skip_frame = skip;
    return 0;
  }

  static int read(ClipReader* reader, uint16_t* destination) {
    auto* state = static_cast<State*>(reader->state);
    if (!state || Read(state, destination) != 0) return -1;
    reader->frame_index = state->next_frame;
    return 0;
  }

  static int skip(ClipReader* reader) {
    auto* state = static_cast<State*>(reader->state);
    if (!state || Skip(state) != 0) return -1;
    reader->frame_index = state->next_frame;
    return 0;
  }

  static void close(ClipReader* reader) {
    auto* state = static_cast<State*>(reader->state);
    if (state) Close(state);
    delete state;
    reader->state = nullptr;
  }
};
