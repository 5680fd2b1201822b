// "t iavinfo": inspects and traces the DSP interface from the console.
#pragma once

struct quvsh_env;

void iav_tcmd_init();
int t_iavinfo_main(quvsh_env* env, int argc, char** argv);
void iav_print_obj_info(int op);
int iav_dump(const char* path);
