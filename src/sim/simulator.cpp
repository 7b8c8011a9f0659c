// Placeholder until the simulator lands.
namespace loomcore::sim {}
