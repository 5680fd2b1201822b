// The storage test sub-commands of the shell's 't' command.
#pragma once

// Registers them with the shell's test registry, in their fixed order.
void storage_tcmds_init();
