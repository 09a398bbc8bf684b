// The fleet's Lua scripts, run in Redis with EVALSHA: each is one atomic
// step, so members deciding at the same moment agree. Loaded on every new
// connection (SCRIPT LOAD). The benchmark runs the decide script directly
// to measure what one Redis serves.
#ifndef KVX_TOOLS_RELAY_FLEET_SCRIPTS_H
#define KVX_TOOLS_RELAY_FLEET_SCRIPTS_H

namespace kvx_relay {

// The decide script. ARGV: replay key ("" for none), replay TTL (ms),
// placement key ("" for none), placement TTL (ms), member key prefix, then
// the members ranked for the pair, best first. A sealed start's client key
// is recorded unless it is there already (a replay); a pair whose recorded
// owner is still a member stays there; otherwise the best ranked live
// member is claimed for it. One call, atomic in Redis, so two relays
// deciding at once agree.
inline constexpr char kDecideScript[] = R"lua(
if ARGV[1] ~= '' then
  if not redis.call('SET', ARGV[1], '1', 'NX', 'PX', ARGV[2]) then return {'replayed'} end
end
if ARGV[3] == '' then return {'accept'} end
local owner = redis.call('GET', ARGV[3])
if owner and redis.call('EXISTS', ARGV[5] .. owner) == 1 then return {'placed', owner} end
local pick = ARGV[6]
for i = 6, #ARGV do
  if redis.call('EXISTS', ARGV[5] .. ARGV[i]) == 1 then pick = ARGV[i]; break end
end
redis.call('SET', ARGV[3], pick, 'PX', ARGV[4])
return {'claimed', pick, owner or ''}
)lua";

// The heartbeat. ARGV: the members set, the member key prefix, this
// member, its value, the member TTL (ms). Returns member, value, ... of
// every live member; members whose key expired leave the set.
inline constexpr char kHeartbeatScript[] = R"lua(
redis.call('SET', ARGV[2] .. ARGV[3], ARGV[4], 'PX', ARGV[5])
redis.call('SADD', ARGV[1], ARGV[3])
local out = {}
for _, m in ipairs(redis.call('SMEMBERS', ARGV[1])) do
  local v = redis.call('GET', ARGV[2] .. m)
  if v then out[#out + 1] = m; out[#out + 1] = v else redis.call('SREM', ARGV[1], m) end
end
return out
)lua";

// The refresh of placements held here. ARGV: this member, the placement
// TTL (ms), the member key prefix, then placement keys. A placement that is
// ours, gone, or held by a member that is gone is ours again; one held by a
// live member is lost: returns key, owner, ... of those.
inline constexpr char kRefreshScript[] = R"lua(
local lost = {}
for i = 4, #ARGV do
  local v = redis.call('GET', ARGV[i])
  if v == ARGV[1] then
    redis.call('PEXPIRE', ARGV[i], ARGV[2])
  elseif (not v) or redis.call('EXISTS', ARGV[3] .. v) == 0 then
    redis.call('SET', ARGV[i], ARGV[1], 'PX', ARGV[2])
  else
    lost[#lost + 1] = ARGV[i]; lost[#lost + 1] = v
  end
end
return lost
)lua";

// Leaving: the member key and the set entry go at once, so the members
// stop sending starts here without waiting for the key to expire.
inline constexpr char kLeaveScript[] = R"lua(
redis.call('DEL', ARGV[2] .. ARGV[3])
redis.call('SREM', ARGV[1], ARGV[3])
return 1
)lua";

} // namespace kvx_relay

#endif
