#include "start_policy.h"

#include <ctime>
#include <random>

#include "codec_table.h"
#include "framing.h"
#include "relay_log.h"

namespace kvx_relay {

namespace {

std::string RandomHex(size_t n) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(digits[rng() & 15]);
    return s;
}

StartAnswer Refusal(int32_t code, std::string why) {
    StartAnswer a;
    a.action = StartAnswer::Action::Refuse;
    a.code = code;
    a.why = std::move(why);
    return a;
}

} // namespace

StartAnswer ReadStartText(const std::string &text, StartedTalk &talk) {
    std::string err = ParseStartRequest(text, talk.request);
    if (!err.empty()) return Refusal(kRefuseBadRequest, "bad start request: " + Esc(err, 160));
    QueryMap q = ParseTalkQuery(talk.request.url);
    auto dev = q.find("dev");
    if (dev == q.end() || dev->second.empty())
        return Refusal(kRefuseBadRequest, "no dev in the talk url");
    talk.dev = dev->second;
    auto chann = q.find("chann");
    talk.chann = chann == q.end() ? "" : chann->second;
    return StartAnswer();
}

StartAnswer AnswerByPolicy(const RelayConfig &cfg, const StartedTalk &talk, uint64_t id) {
    StartAnswer a;
    switch (cfg.policy) {
    case StartPolicy::Accept:
        return a;
    case StartPolicy::Refuse:
        return Refusal(cfg.refuseCode, "configured refusal, dev=" + Esc(talk.dev));
    case StartPolicy::ReplyCode:
        a.action = StartAnswer::Action::Reply;
        a.code = cfg.refuseCode;
        a.body = "timestamp=" + std::to_string(static_cast<long long>(std::time(nullptr))) +
                 "&uuid=" + RandomHex(32) + "&cln=" + std::to_string(id);
        a.why = "reply with fresh timestamp, uuid and cln";
        return a;
    case StartPolicy::Redirect: {
        const std::string &url = talk.request.url;
        size_t qpos = url.find('?');
        std::string target = cfg.redirectHost + ":" + std::to_string(cfg.redirectPort);
        a.action = StartAnswer::Action::Redirect;
        a.code = static_cast<int32_t>(kvx::kCodeRedirect);
        a.body = "kvx://" + target + "/talk://" +
                 (qpos == std::string::npos ? std::string("?") : url.substr(qpos));
        a.why = target;
        return a;
    }
    }
    return a;
}

std::string AcceptText(const RelayConfig &cfg, int codec, const std::string *ecdhAnswer) {
    std::string codecText = cfg.codecByName
                                ? std::string("audio_code_type=") + kvx::CodecName(codec) + ";"
                                : "audio_code_value=" + std::to_string(codec) + ";";
    if (!ecdhAnswer) return codecText;
    std::string reply = "ecdh=" + *ecdhAnswer + ";" + codecText;
    // The client looks for codec names anywhere in the text; should the
    // answer happen to spell an earlier name, answer by number.
    if (kvx::LookupCodec(reply) != codec)
        reply = "ecdh=" + *ecdhAnswer + ";audio_code_value=" + std::to_string(codec) + ";";
    return reply;
}

} // namespace kvx_relay
