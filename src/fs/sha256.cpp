/*
 * Hashes bytes with Nettle and returns the digest as lowercase hex. sha256_stream builds Nettle's
 * context inside its own byte array, add feeds it and hex finishes it; sha256_hex and sha256_file
 * both run through such a stream.
 */
#include "fs/sha256.h"

#include <nettle/sha2.h>

#include <cstdint>
#include <new>

namespace file_ops {

namespace {

static_assert(sizeof(sha256_ctx) <= 128 && alignof(sha256_ctx) <= 8, "sha256_stream's room holds Nettle's context");

// The context was made by placement new in an array of bytes, so std::launder is needed to reach
// that object from a pointer to the array.
sha256_ctx& context_in(unsigned char* room) { return *std::launder(reinterpret_cast<sha256_ctx*>(room)); }

std::string hex_of(sha256_ctx& context) {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (std::uint8_t byte : digest) {
        // High half first: 0x3f gives '3', then 'f'.
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

}  // namespace

sha256_stream::sha256_stream() { sha256_init(new (context_) sha256_ctx); }

void sha256_stream::add(std::string_view bytes) {
    sha256_update(&context_in(context_), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

std::string sha256_stream::hex() { return hex_of(context_in(context_)); }

std::string sha256_hex(std::string_view bytes) {
    sha256_stream hash;
    hash.add(bytes);
    return hash.hex();
}

fs_result sha256_file(const std::string& path, std::string& hex, struct stat* status) {
    hex.clear();
    sha256_stream hash;
    if (fs_result e = read_pieces(
            path,
            [&](char* piece, std::size_t n) {
                hash.add(std::string_view(piece, n));
                return true;
            },
            status, read_kind::regular_file))
        return e;
    hex = hash.hex();
    return {};
}

}  // namespace file_ops
