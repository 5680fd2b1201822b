// The chip's block models, attached to the bus when a (non-bare) board is created.
#pragma once

void soc_attach_all();
// The event verbs the models answer, without attaching anything (for a runner's help text).
void soc_register_verbs();
