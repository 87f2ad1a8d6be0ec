#pragma once
// The request of an h2c upgrade that went through. HTTP/1.1 reads it (its body before the
// 101) and HTTP/2 serves it as stream 1; the connection task passes it from one to the other.

#include "common/bytes.hpp"
#include "common/held_input.hpp"
#include "http/peer_settings.hpp"
#include "http/request_head.hpp"

namespace velmor {

struct UpgradedRequest {
    RequestHead head;
    Bytes body;                   // read under HTTP/1.1, before the 101
    HeldBytes held;               // `body` charged until stream 1's application takes it
    PeerSettingsUpdate settings;  // from its HTTP2-Settings field
};

}  // namespace velmor
