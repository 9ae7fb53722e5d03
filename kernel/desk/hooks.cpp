/*
 * Each main-loop pass advances the synthetic pointer flood by one step.
 */
#include "kernel/desk/hooks.hpp"

#include "kernel/desk/desk_runs.hpp"

namespace kgui {

void main_pass(Kd kd) { mausflut_schritt(kd); }

}  // namespace kgui
