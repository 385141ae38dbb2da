// The decoder of a body in a content coding, for the reader of a streamed
// response (body_chunks.hpp) when it decodes the coded bytes itself.
//
// One content coding, decoded with zlib or brotli by the rules urllib3
// decodes it by, so that the chunks are the bytes iter_content would give
// (but for a later gzip member that fails, below):
//   * gzip: members one after another, each with a decompressobj of its own;
//     bytes after a whole member that begin no member (a padding byte, a
//     newline, `1f 8b` with a method other than 08) are dropped, as urllib3
//     and other clients drop them, and so is a member the body cuts before
//     it gave data (part of a header). A later member that begins as one
//     (`1f 8b 08`) and then fails to decode fails the body, as the first one
//     would: urllib3 drops it with what it gave so far, but a file without
//     its bytes is not the file that was served;
//   * deflate: the zlib format, or a raw deflate stream when the first bytes
//     are not in the zlib format;
//   * br: one brotli stream (`Decompressor().process`, `is_finished()`).
// Unlike iter_content it tells whether the coded stream reached its end
// (zlib's `decompressobj().eof`, brotli's `is_finished()`). Its errors are
// the library's; the reader raises them as urllib3 does.
#pragma once

#include <memory>
#include <string>

#include "pyfunc.hpp"

namespace vm {

class CodedBody {
public:
    // The decoder of urllib3's response `raw` when
    // `raw.headers.get("content-encoding", "").lower()`, as urllib3 reads it,
    // is "gzip", "deflate" or "br", among the codings urllib3 decodes, and
    // the library that decodes it is there (zlib, or a brotli whose
    // decompressor tells that its stream ended). Null for any other coding,
    // and for a list of codings. Nothing is imported but zlib.
    static std::unique_ptr<CodedBody> for_response(py::handle raw);

    // The library's error type (zlib.error, brotli.error).
    const py::object& error_type() const { return error_; }
    // Some coded bytes have come.
    bool started() const { return started_; }

    // The coded stream reached its end (for gzip: the member last begun), or
    // what followed whole members is dropped: bytes that begin no member, or
    // a member cut before it gave data. A later member cut after it gave
    // data is a cut body.
    bool ended() const;

    // `bytes` decoded from the coded `data` (a bytes object).
    py::object decompress(py::handle data);

    // What the decompressor still holds, at the end of the body.
    py::object flush();

private:
    enum class Coding { Gzip, Deflate, Brotli };

    CodedBody(Coding kind, py::object library);
    py::object new_object(int wbits);
    py::object gzip(py::object data);
    py::object deflate(py::object data);
    void note_member_start(py::handle data);

    const Coding kind_;
    py::object library_, error_;
    py::object obj_;  // the decompressor of the stream (gzip: of the member) being decoded
    bool started_ = false;
    // gzip
    bool later_member_ = false;      // a member after the first one has begun
    bool member_gave_data_ = false;  // the member last begun has given data (also by its flush)
    std::string member_start_;       // its first bytes, up to three, whichever blocks brought them
    bool dropped_rest_ = false;
    bool failed_ = false;
    // deflate
    bool first_try_ = true;
    py::object first_data_;  // what came while no output showed the format
};

}  // namespace vm
