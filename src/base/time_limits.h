// Every bound on a wait that the user can sit through, in one place every layer may include. The quit's
// (quit_limits): how long a host stops its claim loop, waits for the claims and outcomes still on their way
// and goes offline, how long each host then takes to end, and so how long `stop` and `restart` wait for all
// of it; the README's figures are these. A turn's end (turn_limits): how long its agent, the launcher and a
// restricted turn's namespace may take to end, which a task's end and every quit sit through. The sign-in's
// (sign_in_limits): how long a refresh's request may take, and so how long a quit carries one to its end
// and another program waits for it. An outcome's (outcome_limits): how it is sent again while the cloud
// refuses it.
#pragma once
#include <algorithm>
#include <chrono>

namespace quillory::quit_limits {

using std::chrono::milliseconds;

// ---- the quit sequence, counted from the quit's start ----
// In the time the process could act (base/run_clock.h), as the refresh a quit carries is: a quit stopped
// meanwhile has, once resumed, the rest of its time for what arrived while it could not act.

// How long a quit waits for an idle claim loop to end; a loop still busy after it has its open claims
// failed for it.
inline constexpr milliseconds IDLE_LOOP{2000};
// The going-offline heartbeat, the sequence's last step.
inline constexpr milliseconds GOING_OFFLINE{2000};
// The whole sequence: the loop's end, a claim request still in flight (the cloud may grant it to a runtime
// that has left), every completion on its way (finished tasks' results with their resends, the failures
// of the claims still open), and going offline.
inline constexpr milliseconds SEQUENCE{15000};
// By when the claim requests in flight and the completions have been waited for: what is left of the
// sequence once going offline has its time.
inline constexpr milliseconds OUTCOMES = SEQUENCE - GOING_OFFLINE;
static_assert(IDLE_LOOP < OUTCOMES);
// The end of that time kept for a last send: an outcome waiting for a sign-in the cloud takes stops waiting
// this long before it, so that one sent with a token stored just then still arrives within it.
inline constexpr milliseconds LAST_SEND{2000};
static_assert(LAST_SEND < OUTCOMES - IDLE_LOOP);

// ---- how each host ends after the sequence ----

// The window's quit returns after this when no claim and no outcome is on its way any more; otherwise it
// sits out the sequence.
inline constexpr milliseconds USUAL_WINDOW_QUIT{3500};
static_assert(USUAL_WINDOW_QUIT < SEQUENCE);
// The window then stops its local service within this.
inline constexpr milliseconds WINDOW_SERVICE{1000};
// `serve` waits this long for its requests still running (the quit has cancelled those that could wait
// long, a sign-in waiting for the browser).
inline constexpr milliseconds SERVE_REQUESTS{5000};

inline constexpr milliseconds WINDOW_QUIT = SEQUENCE + WINDOW_SERVICE;
inline constexpr milliseconds SERVE_QUIT = SEQUENCE + SERVE_REQUESTS;
inline constexpr milliseconds LONGEST_QUIT = std::max(WINDOW_QUIT, SERVE_QUIT);

// ---- `stop` and `restart`, counted from the command's start ----

// The quit request itself.
inline constexpr milliseconds QUIT_REQUEST{5000};
// A process whose quit is done still has to end (its exit, the lock given up) on a busy machine.
inline constexpr milliseconds PROCESS_END{2000};
// How long stop waits before it says that it waits.
inline constexpr milliseconds STOP_QUIET{3000};
// How long stop waits in all before it takes the quit as stuck.
inline constexpr milliseconds STOP_WAIT = QUIT_REQUEST + LONGEST_QUIT + PROCESS_END;
static_assert(STOP_QUIET < STOP_WAIT);

}  // namespace quillory::quit_limits

namespace quillory::turn_limits {

using std::chrono::milliseconds;

// How long the launcher waits for an agent asked to stop before it kills it and all below it. The launcher
// is a program of its own that links nothing of ours but this header.
inline constexpr milliseconds AGENT_GRACE{2000};
// How long the host waits for the launcher's first word (the agent's pid, or why it could not start):
// it comes at once, unless the machine is out of every resource.
inline constexpr milliseconds LAUNCHER_ANSWER{30000};
// The launcher ends within moments of its agent; one that has not by then is killed.
inline constexpr milliseconds LAUNCHER_END{10000};
static_assert(AGENT_GRACE < LAUNCHER_END);
// A restricted turn's namespace ends with its first process, which the kernel takes every other one along
// with; only a process stuck in the kernel is slower. The turn's folders wait for it.
inline constexpr milliseconds NAMESPACE_END{10000};

}  // namespace quillory::turn_limits

namespace quillory::sign_in_limits {

using std::chrono::milliseconds;

// A token refresh's request, shorter than the shared client's 60 s so that a quit that carries it to its
// end (the cloud rotates the refresh token once it has the request, answered or not) still ends well
// inside a service manager's stop timeout. A slow route (a laptop waking) answers well within it. Like
// every request's limit it counts only the time the program could act (base/run_clock.h): a program
// stopped while the answer arrives takes it once resumed.
inline constexpr milliseconds TOKEN_REQUEST{40000};
// Storing what the refresh got, once it answers: the keyring, then the state file.
inline constexpr milliseconds REFRESH_STORE{5000};
// How long a refresh whose request went out holds `refresh.lock` at most: the longest another program
// waits for it while it runs, and the longest a quit waits to store its answer before the process ends.
inline constexpr milliseconds REFRESH_HOLD = TOKEN_REQUEST + REFRESH_STORE;
// How long the local service's status poll waits for the cloud probe under way before it answers from
// the last probe's result. Polls come every few seconds; none of them holds a request thread longer.
inline constexpr milliseconds STATUS_PROBE{2500};

}  // namespace quillory::sign_in_limits

namespace quillory::quit_limits {

// A refresh out when the quit comes is stored before the process ends: every quit, and so `stop`, grows
// by at most that, and stays inside systemd's default stop timeout (DefaultTimeoutStopSec, 90 s).
inline constexpr milliseconds SERVICE_MANAGER_STOP{90000};
static_assert(STOP_WAIT + sign_in_limits::REFRESH_HOLD < SERVICE_MANAGER_STOP);

}  // namespace quillory::quit_limits

namespace quillory::outcome_limits {

using std::chrono::milliseconds;

// The pauses between two sends of one outcome: the first, doubled after each send up to the longest.
inline constexpr milliseconds FIRST_PAUSE{1000};
inline constexpr milliseconds LONGEST_PAUSE{15000};
// How long an outcome refused for its sign-in keeps going while no refresh of the sign-in is under way.
// The token the cloud takes may be on a slow token route, or in a program stopped while it refreshes
// (resumed later, it stores it); past this, the outcome waits only while some program holds a refresh.
inline constexpr milliseconds SIGN_IN_REFUSED{600000};
static_assert(FIRST_PAUSE < LONGEST_PAUSE && LONGEST_PAUSE < SIGN_IN_REFUSED);
// How often an outcome refused for its sign-in looks at the state file for a newer one stored by any
// program: a look reads the file's metadata alone, and the token store only once the file says so.
inline constexpr milliseconds SIGN_IN_LOOK{200};
static_assert(SIGN_IN_LOOK < FIRST_PAUSE);

}  // namespace quillory::outcome_limits
