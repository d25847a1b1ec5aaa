// The station's name and the digest of an image, as the journal's lines and
// the pool's rows give them.
#include "station/identity.h"

#include <nettle/sha2.h>

#include <array>

#include "platform/host_services.h"

std::string Sha256Hex(const uint8_t* data, size_t n) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, n, data);
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&ctx, digest.size(), digest.data());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

std::string JournalStation() {
    const char* name = plat::EnvironmentValue("VORNAK_STATION");
    if (name != nullptr && *name != '\0') return name;
    return plat::HostName();
}
