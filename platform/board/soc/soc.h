// The chip's block models, attached to the bus when a (non-bare) board is created.
#pragma once

void soc_attach_all();
