#pragma once

namespace orvantis {

// The node-server and STUN-server lists and the server group.
// Stand-in until the server lists are built.
class VitalConfigure {};

} // namespace orvantis
