/*
 * Both entry points feed a Nettle context, one in a single update and the other piece by piece,
 * and hex_of turns it into text.
 */
#include "fs/sha256.h"

#include <nettle/sha2.h>

#include <cstdint>

namespace file_ops {

namespace {

// Finishing resets `context`, so this is called once, after the last update.
std::string hex_of(sha256_ctx& context) {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (std::uint8_t byte : digest) {
        // High half first: 0xa7 gives "a", then "7".
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return hex_of(context);
}

fs_result sha256_file(const std::string& path, std::string& hex, struct stat* status) {
    hex.clear();
    sha256_ctx context;
    sha256_init(&context);
    if (fs_result e = read_pieces(
            path,
            [&](char* piece, std::size_t n) {
                sha256_update(&context, n, reinterpret_cast<const std::uint8_t*>(piece));
                return true;
            },
            status, read_kind::regular_file))
        return e;
    // Set only after the last piece, so a read failing midway never yields a partial file's
    // digest.
    hex = hex_of(context);
    return {};
}

}  // namespace file_ops
