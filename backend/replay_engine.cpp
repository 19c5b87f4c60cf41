/*
 * Creates a replay engine with no session loaded; it keeps only the directory.
 */
#include "replay_engine.h"

namespace bv {

ReplayEngine::ReplayEngine(std::filesystem::path dir) : backtests_dir(std::move(dir)) {}

}  // namespace bv
