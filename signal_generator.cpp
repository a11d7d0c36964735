/*
 * Creates one default generator, shared through a const pointer to const.
 */
#include "signal_generator.h"

namespace spedra {

const std::shared_ptr<const herdly::SignalGenerator> SignalGenerator =
    std::make_shared<const herdly::DefaultSignalGenerator>();

}  // namespace spedra
