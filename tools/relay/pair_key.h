// The key of a pair: the one name of the two talks that hear each other, the
// same on every loop and every relay. It is made of dev and chann so that no
// other (dev, chann) gives the same key: dev's length in decimal, ":", dev,
// then chann ("3:cam2" is dev "cam", chann "2"; "4:cam2" with an empty chann
// is dev "cam2"). Any byte may appear in dev and chann.
#ifndef KVX_TOOLS_RELAY_PAIR_KEY_H
#define KVX_TOOLS_RELAY_PAIR_KEY_H

#include <string>

namespace kvx_relay {

inline std::string PairKey(const std::string &dev, const std::string &chann) {
    return std::to_string(dev.size()) + ":" + dev + chann;
}

} // namespace kvx_relay

#endif
