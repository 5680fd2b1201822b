// The uITRON 4.0 kernel: standard types, constants, error codes, packets and services, plus the port
// extensions the firmware's start-up uses (kernel_start and the hooks it registers).
//
// Every object kind has ids from 1 to its limit. A smaller priority number is more urgent. Time is in
// milliseconds, counted by isig_tim, which one of the firmware's interrupt handlers calls every 1 ms.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Data types ----
typedef int8_t B;
typedef int16_t H;
typedef int32_t W;
typedef int64_t D;
typedef uint8_t UB;
typedef uint16_t UH;
typedef uint32_t UW;
typedef uint64_t UD;
typedef int8_t VB;
typedef int16_t VH;
typedef int32_t VW;
typedef int64_t VD;
typedef void* VP;
typedef void (*FP)();
typedef int INT;
typedef unsigned int UINT;
typedef INT BOOL;
typedef INT FN;
typedef INT ER;
typedef INT ID;
typedef UINT ATR;
typedef UINT STAT;
typedef UINT MODE;
typedef INT PRI;
typedef size_t SIZE;
typedef INT TMO;
typedef UINT RELTIM;
typedef UD SYSTIM;
// A queue word is pointer-sized, so that a word may carry a pointer.
typedef intptr_t VP_INT;
typedef ER ER_BOOL;
typedef ER ER_ID;
typedef ER ER_UINT;
typedef UINT FLGPTN;
typedef UINT TEXPTN;
typedef UINT INHNO;
typedef UINT INTNO;
typedef UINT EXCNO;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

// ---- Error codes ----
#define E_OK 0
#define E_SYS (-5)
#define E_NOSPT (-9)
#define E_RSFN (-10)
#define E_RSATR (-11)
#define E_PAR (-17)
#define E_ID (-18)
#define E_CTX (-25)
#define E_MACV (-26)
#define E_OACV (-27)
#define E_ILUSE (-28)
#define E_NOMEM (-33)
#define E_NOID (-34)
#define E_OBJ (-41)
#define E_NOEXS (-42)
#define E_QOVR (-43)
#define E_RLWAI (-49)
#define E_TMOUT (-50)
#define E_DLT (-51)
#define E_CLS (-52)
#define E_WBLK (-57)
#define E_BOVR (-58)
#define MERCD(ercd) ((ER)((B)(ercd)))
#define SERCD(ercd) ((ER)((ercd) >> 8))

// ---- Attributes, modes, states ----
#define TA_NULL 0u
#define TA_HLNG 0x00u
#define TA_ASM 0x01u
#define TA_TFIFO 0x00u
#define TA_TPRI 0x01u
#define TA_MFIFO 0x00u
#define TA_MPRI 0x02u
#define TA_ACT 0x02u
#define TA_RSTR 0x04u
#define TA_WSGL 0x00u
#define TA_WMUL 0x02u
#define TA_CLR 0x04u
#define TA_INHERIT 0x02u
#define TA_CEILING 0x03u
#define TA_STA 0x02u
#define TA_PHS 0x04u

#define TMO_POL 0
#define TMO_FEVR (-1)
#define TMO_NBLK (-2)

#define TWF_ANDW 0x00u
#define TWF_ORW 0x01u

#define TTS_RUN 0x01u
#define TTS_RDY 0x02u
#define TTS_WAI 0x04u
#define TTS_SUS 0x08u
#define TTS_WAS 0x0cu
#define TTS_DMT 0x10u

#define TTW_SLP 0x0001u
#define TTW_DLY 0x0002u
#define TTW_SEM 0x0004u
#define TTW_FLG 0x0008u
#define TTW_SDTQ 0x0010u
#define TTW_RDTQ 0x0020u
#define TTW_MBX 0x0040u
#define TTW_MTX 0x0080u
#define TTW_SMBF 0x0100u
#define TTW_RMBF 0x0200u
#define TTW_CAL 0x0400u
#define TTW_ACP 0x0800u
#define TTW_RDV 0x1000u
#define TTW_MPF 0x2000u
#define TTW_MPL 0x4000u

#define TTEX_ENA 0x00u
#define TTEX_DIS 0x01u
#define TCYC_STP 0x00u
#define TCYC_STA 0x01u
#define TALM_STP 0x00u
#define TALM_STA 0x01u

#define TSK_SELF 0
#define TSK_NONE 0
#define TPRI_SELF 0
#define TPRI_INI 0

// ---- Configuration of this kernel ----
#define TMIN_TPRI 1
#define TMAX_TPRI 255
#define TMIN_MPRI 1
#define TMAX_MPRI 255
#define TMAX_ACTCNT 255u
#define TMAX_WUPCNT 255u
#define TMAX_SUSCNT 127u
#define TMAX_MAXSEM 0x7fffffffu
#define TBIT_FLGPTN 32
#define TBIT_TEXPTN 32

#define TNUM_TSKID 96
#define TNUM_SEMID 96
#define TNUM_FLGID 96
#define TNUM_DTQID 32
#define TNUM_MBXID 32
#define TNUM_MTXID 128
#define TNUM_MBFID 32
#define TNUM_MPFID 32
#define TNUM_MPLID 32
#define TNUM_CYCID 32
#define TNUM_ALMID 32
#define TNUM_INHNO 128
#define TNUM_EXCNO 8

#define TKERNEL_MAKER 0x0000u
#define TKERNEL_PRID 0x0001u
#define TKERNEL_SPVER 0x5402u
#define TKERNEL_PRVER 0x0100u

// Sizes of the areas a caller may hand to the kernel.
#define TSZ_DTQ(dtqcnt) ((SIZE)(dtqcnt) * sizeof(VP_INT))
#define TSZ_MPRIHD(maxmpri) ((SIZE)(maxmpri) * sizeof(void*) * 2)
#define TSZ_MBF(msgcnt, msgsz) ((SIZE)(msgcnt) * ((((SIZE)(msgsz) + 3u) & ~(SIZE)3u) + sizeof(UINT)))
#define TSZ_MPF(blkcnt, blksz) \
  ((SIZE)(blkcnt) * ((((SIZE)(blksz) + sizeof(void*) - 1u) / sizeof(void*)) * sizeof(void*)))
#define TSZ_MPL(blkcnt, blksz) ((SIZE)(blkcnt) * ((((SIZE)(blksz) + 15u) & ~(SIZE)15u) + 16u))

// ---- Packets ----
struct T_MSG {
  T_MSG* msgque;   // link, owned by the kernel while the message is in a mailbox
};
struct T_MSG_PRI {
  T_MSG msgque;
  PRI msgpri;
};

struct T_CTSK {
  ATR tskatr;
  VP_INT exinf;
  FP task;   // void task(VP_INT exinf)
  PRI itskpri;
  SIZE stksz;
  VP stk;
};
struct T_RTSK {
  STAT tskstat;
  PRI tskpri;    // current priority
  PRI tskbpri;   // base priority
  STAT tskwait;
  ID wobjid;
  TMO lefttmo;
  UINT actcnt;
  UINT wupcnt;
  UINT suscnt;
  SIZE stksz;   // the stack size the task was created with
};
struct T_RTST {
  STAT tskstat;
  STAT tskwait;
};
struct T_DTEX {
  ATR texatr;
  FP texrtn;   // void texrtn(TEXPTN texptn, VP_INT exinf)
};
struct T_RTEX {
  STAT texstat;
  TEXPTN pndptn;
};
struct T_CSEM {
  ATR sematr;
  UINT isemcnt;
  UINT maxsem;
};
struct T_RSEM {
  ID wtskid;
  UINT semcnt;
};
struct T_CFLG {
  ATR flgatr;
  FLGPTN iflgptn;
};
struct T_RFLG {
  ID wtskid;
  FLGPTN flgptn;
};
struct T_CDTQ {
  ATR dtqatr;
  UINT dtqcnt;
  VP dtq;   // TSZ_DTQ(dtqcnt) bytes, or NULL for the kernel's own area
};
struct T_RDTQ {
  ID stskid;
  ID rtskid;
  UINT sdtqcnt;
};
struct T_CMBX {
  ATR mbxatr;
  PRI maxmpri;
  VP mprihd;
};
struct T_RMBX {
  ID wtskid;
  T_MSG* pk_msg;
};
struct T_CMTX {
  ATR mtxatr;
  PRI ceilpri;
};
struct T_RMTX {
  ID htskid;
  ID wtskid;
};
struct T_CMBF {
  ATR mbfatr;
  UINT maxmsz;
  SIZE mbfsz;
  VP mbf;
};
struct T_RMBF {
  ID stskid;
  ID rtskid;
  UINT smsgcnt;
  SIZE fmbfsz;
};
struct T_CMPF {
  ATR mpfatr;
  UINT blkcnt;
  UINT blksz;
  VP mpf;
};
struct T_RMPF {
  ID wtskid;
  UINT fblkcnt;
};
struct T_CMPL {
  ATR mplatr;
  SIZE mplsz;
  VP mpl;
};
struct T_RMPL {
  ID wtskid;
  SIZE fmplsz;   // total of the free space
  UINT fblksz;   // the largest block that can be had at once
};
struct T_CCYC {
  ATR cycatr;
  VP_INT exinf;
  FP cychdr;   // void cychdr(VP_INT exinf)
  RELTIM cyctim;
  RELTIM cycphs;
};
struct T_RCYC {
  STAT cycstat;
  RELTIM lefttim;
};
struct T_CALM {
  ATR almatr;
  VP_INT exinf;
  FP almhdr;   // void almhdr(VP_INT exinf)
};
struct T_RALM {
  STAT almstat;
  RELTIM lefttim;
};
struct T_DINH {
  ATR inhatr;
  FP inthdr;   // void inthdr(INTNO intno)
};
struct T_DEXC {
  ATR excatr;
  FP exchdr;   // void exchdr(EXCNO excno, const T_EXCINF* info)
};
// What the exception entry saved of the interrupted state, for the handler.
struct T_EXCINF {
  EXCNO excno;     // the vector: 1 undefined instruction, 2 SWI, 3 prefetch abort, 4 data abort, ...
  UW fault_addr;   // data abort: the address; undefined instruction: the address jumped to
  UW spsr;         // the status word when the exception was taken
  UW lr;           // the return address
};
struct T_RSYS {
  ID runtskid;   // TSK_NONE while no task runs
  UINT intnest;
  BOOL locked;
  BOOL dispatch_disabled;
  SYSTIM systim;
};
struct T_RVER {
  UH maker;
  UH prid;
  UH spver;
  UH prver;
  UH prno[4];
};

// ---- Tasks ----
ER cre_tsk(ID tskid, const T_CTSK* pk_ctsk);
ER_ID acre_tsk(const T_CTSK* pk_ctsk);
ER del_tsk(ID tskid);
ER act_tsk(ID tskid);
ER iact_tsk(ID tskid);
ER_UINT can_act(ID tskid);
ER sta_tsk(ID tskid, VP_INT stacd);
[[noreturn]] void ext_tsk();
[[noreturn]] void exd_tsk();
ER ter_tsk(ID tskid);
ER chg_pri(ID tskid, PRI tskpri);
ER get_pri(ID tskid, PRI* p_tskpri);
ER ref_tsk(ID tskid, T_RTSK* pk_rtsk);
ER ref_tst(ID tskid, T_RTST* pk_rtst);
ER get_tid(ID* p_tskid);
ER iget_tid(ID* p_tskid);

ER slp_tsk();
ER tslp_tsk(TMO tmout);
ER wup_tsk(ID tskid);
ER iwup_tsk(ID tskid);
ER_UINT can_wup(ID tskid);
ER rel_wai(ID tskid);
ER irel_wai(ID tskid);
ER sus_tsk(ID tskid);
ER rsm_tsk(ID tskid);
ER frsm_tsk(ID tskid);
ER dly_tsk(RELTIM dlytim);

ER def_tex(ID tskid, const T_DTEX* pk_dtex);
ER ras_tex(ID tskid, TEXPTN rasptn);
ER iras_tex(ID tskid, TEXPTN rasptn);
ER dis_tex();
ER ena_tex();
BOOL sns_tex();
ER ref_tex(ID tskid, T_RTEX* pk_rtex);

// ---- Semaphores ----
ER cre_sem(ID semid, const T_CSEM* pk_csem);
ER_ID acre_sem(const T_CSEM* pk_csem);
ER del_sem(ID semid);
ER sig_sem(ID semid);
ER isig_sem(ID semid);
ER wai_sem(ID semid);
ER pol_sem(ID semid);
ER twai_sem(ID semid, TMO tmout);
ER ref_sem(ID semid, T_RSEM* pk_rsem);

// ---- Event flags ----
ER cre_flg(ID flgid, const T_CFLG* pk_cflg);
ER_ID acre_flg(const T_CFLG* pk_cflg);
ER del_flg(ID flgid);
ER set_flg(ID flgid, FLGPTN setptn);
ER iset_flg(ID flgid, FLGPTN setptn);
ER clr_flg(ID flgid, FLGPTN clrptn);
ER wai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn);
ER pol_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn);
ER twai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmout);
ER ref_flg(ID flgid, T_RFLG* pk_rflg);

// ---- Data queues ----
ER cre_dtq(ID dtqid, const T_CDTQ* pk_cdtq);
ER_ID acre_dtq(const T_CDTQ* pk_cdtq);
ER del_dtq(ID dtqid);
ER snd_dtq(ID dtqid, VP_INT data);
ER psnd_dtq(ID dtqid, VP_INT data);
ER ipsnd_dtq(ID dtqid, VP_INT data);
ER tsnd_dtq(ID dtqid, VP_INT data, TMO tmout);
ER fsnd_dtq(ID dtqid, VP_INT data);
ER ifsnd_dtq(ID dtqid, VP_INT data);
ER rcv_dtq(ID dtqid, VP_INT* p_data);
ER prcv_dtq(ID dtqid, VP_INT* p_data);
ER trcv_dtq(ID dtqid, VP_INT* p_data, TMO tmout);
ER ref_dtq(ID dtqid, T_RDTQ* pk_rdtq);

// ---- Mailboxes ----
ER cre_mbx(ID mbxid, const T_CMBX* pk_cmbx);
ER_ID acre_mbx(const T_CMBX* pk_cmbx);
ER del_mbx(ID mbxid);
ER snd_mbx(ID mbxid, T_MSG* pk_msg);
ER rcv_mbx(ID mbxid, T_MSG** ppk_msg);
ER prcv_mbx(ID mbxid, T_MSG** ppk_msg);
ER trcv_mbx(ID mbxid, T_MSG** ppk_msg, TMO tmout);
ER ref_mbx(ID mbxid, T_RMBX* pk_rmbx);

// ---- Mutexes ----
ER cre_mtx(ID mtxid, const T_CMTX* pk_cmtx);
ER_ID acre_mtx(const T_CMTX* pk_cmtx);
ER del_mtx(ID mtxid);
ER loc_mtx(ID mtxid);
ER ploc_mtx(ID mtxid);
ER tloc_mtx(ID mtxid, TMO tmout);
ER unl_mtx(ID mtxid);
ER ref_mtx(ID mtxid, T_RMTX* pk_rmtx);

// ---- Message buffers ----
ER cre_mbf(ID mbfid, const T_CMBF* pk_cmbf);
ER_ID acre_mbf(const T_CMBF* pk_cmbf);
ER del_mbf(ID mbfid);
ER snd_mbf(ID mbfid, VP msg, UINT msgsz);
ER psnd_mbf(ID mbfid, VP msg, UINT msgsz);
ER tsnd_mbf(ID mbfid, VP msg, UINT msgsz, TMO tmout);
ER_UINT rcv_mbf(ID mbfid, VP msg);
ER_UINT prcv_mbf(ID mbfid, VP msg);
ER_UINT trcv_mbf(ID mbfid, VP msg, TMO tmout);
ER ref_mbf(ID mbfid, T_RMBF* pk_rmbf);

// ---- Fixed-size memory pools ----
ER cre_mpf(ID mpfid, const T_CMPF* pk_cmpf);
ER_ID acre_mpf(const T_CMPF* pk_cmpf);
ER del_mpf(ID mpfid);
ER get_mpf(ID mpfid, VP* p_blk);
ER pget_mpf(ID mpfid, VP* p_blk);
ER tget_mpf(ID mpfid, VP* p_blk, TMO tmout);
ER rel_mpf(ID mpfid, VP blk);
ER ref_mpf(ID mpfid, T_RMPF* pk_rmpf);

// ---- Variable-size memory pools ----
ER cre_mpl(ID mplid, const T_CMPL* pk_cmpl);
ER_ID acre_mpl(const T_CMPL* pk_cmpl);
ER del_mpl(ID mplid);
ER get_mpl(ID mplid, UINT blksz, VP* p_blk);
ER pget_mpl(ID mplid, UINT blksz, VP* p_blk);
ER tget_mpl(ID mplid, UINT blksz, VP* p_blk, TMO tmout);
ER rel_mpl(ID mplid, VP blk);
ER ref_mpl(ID mplid, T_RMPL* pk_rmpl);
// E_OK when [addr, addr + len) lies inside the data of one block in use (never a block's header).
ER ref_mpl_blk(ID mplid, const void* addr, SIZE len);

// ---- Time ----
ER set_tim(const SYSTIM* p_systim);
ER get_tim(SYSTIM* p_systim);
ER isig_tim();

ER cre_cyc(ID cycid, const T_CCYC* pk_ccyc);
ER_ID acre_cyc(const T_CCYC* pk_ccyc);
ER del_cyc(ID cycid);
ER sta_cyc(ID cycid);
ER stp_cyc(ID cycid);
ER ref_cyc(ID cycid, T_RCYC* pk_rcyc);

ER cre_alm(ID almid, const T_CALM* pk_calm);
ER_ID acre_alm(const T_CALM* pk_calm);
ER del_alm(ID almid);
ER sta_alm(ID almid, RELTIM almtim);
ER ista_alm(ID almid, RELTIM almtim);
ER stp_alm(ID almid);
ER istp_alm(ID almid);
ER ref_alm(ID almid, T_RALM* pk_ralm);

// ---- System state ----
ER rot_rdq(PRI tskpri);
ER irot_rdq(PRI tskpri);
ER loc_cpu();
ER iloc_cpu();
ER unl_cpu();
ER iunl_cpu();
ER dis_dsp();
ER ena_dsp();
BOOL sns_ctx();
BOOL sns_loc();
BOOL sns_dsp();
BOOL sns_dpn();
ER ref_sys(T_RSYS* pk_rsys);

// ---- Interrupts and exceptions ----
ER def_inh(INHNO inhno, const T_DINH* pk_dinh);
ER dis_int(INTNO intno);
ER ena_int(INTNO intno);
ER def_exc(EXCNO excno, const T_DEXC* pk_dexc);

ER ref_ver(T_RVER* pk_rver);

// ---- Port extensions ----
// One routine of the initialisation table, run before scheduling starts.
struct T_KINI {
  void (*inirtn)(VP_INT exinf);
  VP_INT exinf;
};
// A statically configured task.
struct T_KTSK {
  ID tskid;
  T_CTSK ctsk;
};
struct T_KCFG {
  const T_KINI* ini;
  UINT inicnt;
  const T_KTSK* tsk;
  UINT tskcnt;
};
// Runs the initialisation table in order, points every interrupt number and exception vector at a
// handler that returns at once, installs the interrupt entry, creates the static tasks and starts
// scheduling. The calling context is abandoned. A creation failure masks interrupts and halts.
[[noreturn]] void kernel_start(const T_KCFG* cfg);
// The firmware's interrupt-number decoder: 0-127, or -1 for a spurious entry.
void kernel_set_irq_decoder(int (*decoder)());
// Run-time statistics hooks around every interrupt handler.
void kernel_set_isr_hooks(void (*enter)(INTNO intno), void (*exit)(INTNO intno));
// Called with interrupts masked at every task switch; 0 stands for "no task" (the processor idles).
void kernel_set_dispatch_hook(void (*hook)(ID new_tid, ID old_tid));
// The interrupt controller's own mask routines, behind dis_int and ena_int.
void kernel_set_int_ctrl(ER (*dis)(INTNO intno), ER (*ena)(INTNO intno));
// The stack area a task was created with (null when its creation record gave none). On the board a
// task runs on a host stack, so this area is kept for reports and never written.
ER ref_tsk_stk(ID tskid, VP* p_stk, SIZE* p_stksz);
// For the host (a test harness, the runner) while the board is stopped: a task's state as ref_tsk
// reports it, read without entering the kernel. Never called by the firmware.
ER kernel_peek_tsk(ID tskid, T_RTSK* pk_rtsk);
// When on, a service called from the wrong context is reported on the debug print before it
// returns E_CTX.
void kernel_set_ctx_assert(BOOL on);
