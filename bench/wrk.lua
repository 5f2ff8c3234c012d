-- wrk script for bench/run. Optional request body from BENCH_BODY_FILE (the method becomes
-- BENCH_METHOD, default POST when a body is given); headers come from wrk's -H flags.
-- Optional BENCH_RATE: requests/s per wrk thread, paced; without it wrk runs flat out.
-- At the end prints one machine-readable line for bench/run to parse.

local bodyFile = os.getenv("BENCH_BODY_FILE")
if bodyFile and bodyFile ~= "" then
  local f = assert(io.open(bodyFile, "rb"))
  wrk.body = f:read("*a")
  f:close()
  wrk.method = os.getenv("BENCH_METHOD") or "POST"
  wrk.headers["Content-Type"] = "application/json"
end

local rateText = os.getenv("BENCH_RATE")
if rateText and rateText ~= "" then
  local rate = tonumber(rateText)
  assert(rate and rate > 0, "BENCH_RATE must be a positive number, got " .. rateText)

  -- os.clock is CPU time; pacing needs the wall clock.
  local ffi = require("ffi")
  ffi.cdef [[
    typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
    int clock_gettime(int clock, bench_timespec *ts);
  ]]
  local CLOCK_MONOTONIC = 1
  local ts = ffi.new("bench_timespec")
  local function nowMs()
    ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
    return tonumber(ts.tv_sec) * 1000 + tonumber(ts.tv_nsec) / 1e6
  end

  -- Each wrk thread has its own Lua state, so this schedule is per thread. Every call claims the
  -- next send slot; a slot already past is not made up for, so a slow server sees no burst.
  local interval = 1000 / rate
  local nextSend = 0
  delay = function()
    local now = nowMs()
    nextSend = math.max(now, nextSend) + interval
    return nextSend - now
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d status_errors=%d " ..
    "socket_errors=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99), e.status,
    e.connect + e.read + e.write + e.timeout))
end
