/*
 * Decodes one content-coded body block by block with zlib or a loaded brotli module. for_response
 * reads the coding from urllib3's headers and builds the decoder. Each non-empty block goes
 * through decompress to the gzip, deflate or brotli path, and flush gives what is left at the end.
 * The decompressor in obj_ is swapped as the stream is read: gzip makes a new one for each member,
 * and deflate makes a raw one when the zlib format fails. ended() uses the decompressor's own end
 * flag together with the gzip member flags.
 */
#include "coded_body.hpp"

#include <algorithm>
#include <string_view>

namespace vm {
namespace {

// The brotli module urllib3 decodes "br" with (it takes brotlicffi first),
// when it has one whose decompressor tells that its stream ended; null
// otherwise. Nothing is imported: urllib3 has imported it already.
py::object brotli_module() {
    // brotlicffi is checked first, and the first loaded module decides: if it lacks either method,
    // null is returned without trying the other.
    for (const char* name : {"brotlicffi", "brotli"}) {
        py::object module = loaded_module(name);
        if (!module) continue;
        // A throwaway decompressor, made only to see whether it has the methods.
        py::object decompressor = module.attr("Decompressor")();
        if (readable_attr(decompressor, VM_STR("process")) && readable_attr(decompressor, VM_STR("is_finished")))
            return module;
        return py::object();
    }
    return py::object();
}

}  // namespace

std::unique_ptr<CodedBody> CodedBody::for_response(py::handle raw) {
    py::object coding =
        call_method(get_attr(raw, VM_STR("headers")), VM_STR("get"), VM_STR("content-encoding"), VM_STR(""));
    // A header value that is not str gives no decoder.
    if (!PyUnicode_Check(coding.ptr())) return nullptr;
    coding = call_method(coding, VM_STR("lower"));
    Coding kind;
    if (is_ascii_text(coding, "gzip"))
        kind = Coding::Gzip;
    else if (is_ascii_text(coding, "deflate"))
        kind = Coding::Deflate;
    else if (is_ascii_text(coding, "br"))
        kind = Coding::Brotli;
    else
        return nullptr;
    // A list such as "gzip, br" has already failed the name checks; this one also needs urllib3 to
    // decode the coding.
    if (!contains(get_attr(raw, VM_STR("CONTENT_DECODERS")), coding)) return nullptr;
    py::object library = kind == Coding::Brotli ? brotli_module() : py::module_::import("zlib");
    if (!library) return nullptr;
    return std::unique_ptr<CodedBody>(new CodedBody(kind, std::move(library)));
}

CodedBody::CodedBody(Coding kind, py::object library)
    : kind_(kind), library_(std::move(library)), error_(library_.attr("error")) {
    if (kind == Coding::Brotli)
        obj_ = library_.attr("Decompressor")();
    else
        obj_ = new_object(kind == Coding::Gzip ? 16 + 15 : 15);  // 15: zlib.MAX_WBITS
}

bool CodedBody::ended() const {
    if (kind_ == Coding::Brotli) return truthy(call_method(obj_, VM_STR("is_finished")));
    if (dropped_rest_ || (later_member_ && !member_gave_data_)) return true;
    return truthy(get_attr(obj_, VM_STR("eof")));
}

py::object CodedBody::decompress(py::handle data) {
    // An empty block leaves started_ false, so a coded body with no bytes still counts as whole.
    if (PyBytes_GET_SIZE(data.ptr()) == 0) return py::bytes();
    started_ = true;
    py::object block = py::reinterpret_borrow<py::object>(data);
    switch (kind_) {
        case Coding::Gzip: return gzip(block);
        case Coding::Deflate: return deflate(block);
        case Coding::Brotli: break;
    }
    return call_method(obj_, VM_STR("process"), block);
}

// A brotli decompressor keeps nothing back.
py::object CodedBody::flush() {
    if (kind_ == Coding::Brotli) return py::bytes();
    py::object rest = call_method(obj_, VM_STR("flush"));
    // Output from flush counts as the member's data, so ended() treats a member with only this
    // output as begun.
    if (PyBytes_GET_SIZE(rest.ptr()) > 0) member_gave_data_ = true;
    return rest;
}

py::object CodedBody::new_object(int wbits) {
    return call_method(library_, VM_STR("decompressobj"), py::int_(wbits));
}

// A later member's magic and method may come in more than one block: the
// decision on a failure rests on its first three bytes, not on the block's.
void CodedBody::note_member_start(py::handle data) {
    // member_start_ keeps at most three bytes; after that, later blocks add nothing.
    const size_t wanted = 3 - member_start_.size();
    if (wanted == 0) return;
    const auto size = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
    member_start_.append(PyBytes_AS_STRING(data.ptr()), std::min(wanted, size));
}

py::object CodedBody::gzip(py::object data) {
    // Once the tail is dropped or a member has failed, every later block decodes to nothing.
    if (dropped_rest_ || failed_) return py::bytes();
    py::object out = py::bytes();
    for (;;) {
        if (later_member_) note_member_start(data);
        py::object part;
        try {
            part = call_method(obj_, VM_STR("decompress"), data);
        } catch (py::error_already_set& e) {
            if (!e.matches(error_)) throw;
            // zlib refuses a wrong magic or method by the third byte, so a
            // failure with fewer known is bytes that begin no member.
            if (!later_member_ || member_start_ == std::string_view("\x1f\x8b\x08", 3)) {
                failed_ = true;
                throw;
            }
            dropped_rest_ = true;
            return out;
        }
        if (PyBytes_GET_SIZE(part.ptr()) > 0) member_gave_data_ = true;
        out = PyBytes_GET_SIZE(out.ptr()) ? steal(PyNumber_Add(out.ptr(), part.ptr())) : part;
        // unused_data holds bytes past the end of the member. When it is non-empty, a fresh gzip
        // decompressor is fed those bytes on the next pass of the loop.
        data = get_attr(obj_, VM_STR("unused_data"));
        if (!truthy(data)) return out;
        later_member_ = true;
        member_gave_data_ = false;
        member_start_.clear();
        obj_ = new_object(16 + 15);
    }
}

py::object CodedBody::deflate(py::object data) {
    if (!first_try_) return call_method(obj_, VM_STR("decompress"), data);
    // Blocks are kept until some output shows the format. For example, a 1-byte block that gives
    // nothing, then a block that raises zlib.error: the raw decoder gets both blocks together.
    first_data_ = first_data_ ? steal(PyNumber_Add(first_data_.ptr(), data.ptr())) : data;
    try {
        py::object out = call_method(obj_, VM_STR("decompress"), data);
        if (truthy(out)) {
            first_try_ = false;
            first_data_ = py::object();
        }
        return out;
    } catch (py::error_already_set& e) {
        if (!e.matches(error_)) throw;
    }
    first_try_ = false;
    obj_ = new_object(-15);
    py::object all = std::move(first_data_);
    return call_method(obj_, VM_STR("decompress"), all);
}

}  // namespace vm
