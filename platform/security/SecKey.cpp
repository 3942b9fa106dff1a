/*
 * Wraps OpenSSL keys as RSA or EC keys that are either private or public, and builds them by
 * generation, from stored bytes, or from another key's public half. Stored bytes go through
 * createWithData. It loads RSA keys from DER and EC public keys from an uncompressed point, and
 * refuses RSA bytes that parse but are not the key's own encoding or whose private numbers
 * disagree. Public copies are rebuilt from encoded bytes through that same route. Equality
 * compares public keys with EVP_PKEY_eq and private keys by their encoding.
 */
#include "platform/security/SecKey.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

namespace plat {
namespace {

// i2d allocates the buffer itself; it is copied into the vector and then freed. A length of zero
// or less is a failed encoding and gives nullopt.
std::optional<std::vector<std::uint8_t>> encode(EVP_PKEY* key, bool isPrivate) {
    unsigned char* buffer = nullptr;
    const int len = isPrivate ? i2d_PrivateKey(key, &buffer) : i2d_PublicKey(key, &buffer);
    if (len <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(buffer, buffer + len);
    OPENSSL_free(buffer);
    return out;
}

// An uncompressed point is one prefix byte plus two coordinates, e.g. 65 = 1 + 2×32. Any other
// length gives nullptr, which makes the caller refuse the data.
const char* curveForPointSize(std::size_t size) {
    switch (size) {
    case 65:
        return "prime256v1";
    case 97:
        return "secp384r1";
    case 133:
        return "secp521r1";
    default:
        return nullptr;
    }
}

// The size is checked first, so an empty vector gives a null curve and point[0] is never read. The
// 0x04 prefix marks the uncompressed form; compressed points are refused.
ossl::PKeyPtr ecPublicFromPoint(const std::vector<std::uint8_t>& point) {
    const char* curve = curveForPointSize(point.size());
    if (!curve || point[0] != 0x04) {
        return nullptr;
    }
    ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        return nullptr;
    }
    // The octet-string parameter takes a non-const pointer, so the const point is copied rather
    // than cast.
    std::vector<std::uint8_t> pub = point;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return nullptr;
    }
    // Ownership is taken before the check so the key is freed when the check fails.
    ossl::PKeyPtr owned(key);
    // fromdata does not check that the point lies on the curve.
    ossl::PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        return nullptr;
    }
    return owned;
}

// The first call only asks for the length, with a null buffer; the second fills the buffer. The
// resize keeps the count actually written, and a zero length is treated as failure.
std::optional<std::vector<std::uint8_t>> ecPoint(EVP_PKEY* key) {
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1 || len == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(len);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// BN_clear_free wipes the value before freeing it, since these numbers hold private key parts.
struct BNFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

struct BNCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// With part null, EVP_PKEY_get_bn_param allocates a new BIGNUM that the caller then owns. A part
// the key lacks gives nullptr.
BNPtr rsaPart(EVP_PKEY* key, const char* name) {
    BIGNUM* part = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &part) != 1) {
        return nullptr;
    }
    return BNPtr(part);
}

// Whether the parts of an RSA private key belong together: n = p q, d e = 1 modulo p - 1 and q - 1, and the
// CRT values follow from d, p and q. DER with a few bytes changed inside one of its numbers still parses,
// as a key that would sign wrongly or belong to another public key; no primality test is needed to see that.
bool rsaPartsAgree(EVP_PKEY* key) {
    const BNPtr n = rsaPart(key, OSSL_PKEY_PARAM_RSA_N);
    const BNPtr e = rsaPart(key, OSSL_PKEY_PARAM_RSA_E);
    const BNPtr d = rsaPart(key, OSSL_PKEY_PARAM_RSA_D);
    const BNPtr p = rsaPart(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    const BNPtr q = rsaPart(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    const BNPtr dp = rsaPart(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    const BNPtr dq = rsaPart(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    const BNPtr qinv = rsaPart(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    std::unique_ptr<BN_CTX, BNCtxFree> ctx(BN_CTX_new());
    // A p or q of 0 or 1 would make p−1 or q−1 zero or negative, and the later BN_mod by it would
    // fail or mislead.
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || !ctx || BN_is_zero(p.get()) || BN_is_zero(q.get()) ||
        BN_is_one(p.get()) || BN_is_one(q.get())) {
        return false;
    }
    const BNPtr product(BN_new());
    const BNPtr pMinus1(BN_dup(p.get()));
    const BNPtr qMinus1(BN_dup(q.get()));
    const BNPtr de(BN_new());
    const BNPtr rest(BN_new());
    // Example: p = 61 and q = 53 must give n = 3233, with p−1 = 60 and q−1 = 52.
    if (!product || !pMinus1 || !qMinus1 || !de || !rest || !BN_mul(product.get(), p.get(), q.get(), ctx.get()) ||
        BN_cmp(product.get(), n.get()) != 0 || !BN_sub_word(pMinus1.get(), 1) || !BN_sub_word(qMinus1.get(), 1) ||
        !BN_mul(de.get(), d.get(), e.get(), ctx.get())) {
        return false;
    }
    // The lambda reuses rest as scratch. With e = 17 and d = 2753, de = 46801, and 46801 mod 60 =
    // 1 and 46801 mod 52 = 1. Then dp = 2753 mod 60 = 53 and dq = 2753 mod 52 = 49.
    const auto residueIs = [&](const BIGNUM* value, const BIGNUM* modulus, const BIGNUM* expected) {
        return BN_mod(rest.get(), value, modulus, ctx.get()) == 1 && BN_cmp(rest.get(), expected) == 0;
    };
    const BNPtr one(BN_new());
    if (!one || !BN_one(one.get()) || !residueIs(de.get(), pMinus1.get(), one.get()) ||
        !residueIs(de.get(), qMinus1.get(), one.get()) || !residueIs(d.get(), pMinus1.get(), dp.get()) ||
        !residueIs(d.get(), qMinus1.get(), dq.get())) {
        return false;
    }
    // Continuing the example, qinv = 38 gives 53 × 38 = 2014, and 2014 mod 61 = 1.
    const BNPtr qqinv(BN_new());
    return qqinv && BN_mul(qqinv.get(), q.get(), qinv.get(), ctx.get()) == 1 &&
           residueIs(qqinv.get(), p.get(), one.get());
}

} // namespace

std::shared_ptr<SecKey> SecKey::generateRSA(int bits) {
    // Sizes outside 1024–8192 bits are refused before OpenSSL is called.
    if (bits < 1024 || bits > 8192) {
        return nullptr;
    }
    ossl::PKeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) {
        return nullptr;
    }
    return std::shared_ptr<SecKey>(new SecKey(std::move(key), SecKeyType::rsa, SecKeyClass::privateKey));
}

std::shared_ptr<SecKey> SecKey::createWithData(const std::vector<std::uint8_t>& data, SecKeyType type,
                                               SecKeyClass keyClass) {
    if (data.empty()) {
        return nullptr;
    }
    ossl::PKeyPtr key;
    if (type == SecKeyType::ec) {
        // Only public EC keys load here; an EC private key always gives nullptr.
        if (keyClass != SecKeyClass::publicKey) {
            return nullptr;
        }
        key = ecPublicFromPoint(data);
    } else {
        // d2i moves p past the bytes it consumed, which lets the check below detect trailing
        // bytes.
        const unsigned char* p = data.data();
        const long len = static_cast<long>(data.size());
        key.reset(keyClass == SecKeyClass::privateKey ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)
                                                      : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
        // Only the key's own encoding loads: other bytes that happen to parse (a version changed, a length
        // encoded another way, bytes after the end) are no key that was stored.
        if (key && (p != data.data() + data.size() ||
                    encode(key.get(), keyClass == SecKeyClass::privateKey) != data ||
                    (keyClass == SecKeyClass::privateKey && !rsaPartsAgree(key.get())))) {
            key.reset();
        }
    }
    if (!key) {
        return nullptr;
    }
    return std::shared_ptr<SecKey>(new SecKey(std::move(key), type, keyClass));
}

std::shared_ptr<SecKey> SecKey::fromPublicKey(EVP_PKEY* key) {
    if (!key) {
        return nullptr;
    }
    // Any algorithm other than RSA or EC is refused.
    SecKeyType type;
    if (EVP_PKEY_is_a(key, "RSA")) {
        type = SecKeyType::rsa;
    } else if (EVP_PKEY_is_a(key, "EC")) {
        type = SecKeyType::ec;
    } else {
        return nullptr;
    }
    // A copy holding the public half only, so equality never depends on where the key came from.
    const auto data = type == SecKeyType::rsa ? encode(key, false) : ecPoint(key);
    if (!data) {
        return nullptr;
    }
    return createWithData(*data, type, SecKeyClass::publicKey);
}

std::optional<std::vector<std::uint8_t>> SecKey::copyExternalRepresentation() const {
    if (type_ == SecKeyType::ec) {
        // An EC key that is not public gives nullopt, so the class is never encoded as a private
        // key.
        return class_ == SecKeyClass::publicKey ? ecPoint(key_.get()) : std::nullopt;
    }
    return encode(key_.get(), class_ == SecKeyClass::privateKey);
}

std::shared_ptr<SecKey> SecKey::copyPublicKey() const {
    // The public half is encoded and loaded again, so the copy passes the same checks as stored
    // data.
    const auto data = type_ == SecKeyType::rsa ? encode(key_.get(), false) : ecPoint(key_.get());
    if (!data) {
        return nullptr;
    }
    return createWithData(*data, type_, SecKeyClass::publicKey);
}

int SecKey::sizeInBits() const {
    return EVP_PKEY_get_bits(key_.get());
}

// EVP_PKEY_get_size is the largest output in bytes; a value of zero or less maps to 0.
std::size_t SecKey::blockSize() const {
    const int size = EVP_PKEY_get_size(key_.get());
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

bool operator==(const SecKey& a, const SecKey& b) {
    // Keys of a different type or class are never equal, even if they hold the same numbers.
    if (a.type_ != b.type_ || a.class_ != b.class_) {
        return false;
    }
    if (a.class_ == SecKeyClass::publicKey) {
        return EVP_PKEY_eq(a.key_.get(), b.key_.get()) == 1;
    }
    return a.copyExternalRepresentation() == b.copyExternalRepresentation();
}

} // namespace plat
