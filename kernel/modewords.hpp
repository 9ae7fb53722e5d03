// The mode words of the command line, in the order mode_of tests them.
// Generated once from the mode table; edit here when a word is added.
#pragma once
#include "kernel/lib/types.hpp"

// Mode numbers by word: kstate::mode_on(kd, mode::vesk).
namespace mode {

// Values 8 to 22 form the first group. From 64 up to 960, each group begins at a multiple of 64:
// 64, 128, 192 and so on.
constexpr u64 nokbd = 8;
constexpr u64 noring3 = 9;
constexpr u64 notimer = 10;
constexpr u64 ring3fault = 11;
constexpr u64 nosched = 12;
constexpr u64 nopreempt = 13;
constexpr u64 noproc = 14;
constexpr u64 nofs = 15;
constexpr u64 ata = 16;
constexpr u64 vesk = 17;
constexpr u64 nobss = 18;
constexpr u64 caps = 19;
constexpr u64 unix = 20;
constexpr u64 nosig = 21;
constexpr u64 fixedrand = 22;
// This group runs from 64 to 110.
constexpr u64 wm = 64;
constexpr u64 nodirty = 65;
constexpr u64 nofocus = 66;
constexpr u64 nomouse = 67;
constexpr u64 wmhold = 68;
constexpr u64 wmshell = 69;
constexpr u64 nompoll = 70;
constexpr u64 ttfdump = 71;
constexpr u64 wig = 72;
constexpr u64 wigfiles = 73;
constexpr u64 wignohit = 74;
constexpr u64 wignoclip = 75;
constexpr u64 wiglong = 76;
constexpr u64 wigstart = 77;
constexpr u64 wignokeys = 78;
constexpr u64 wignoidx = 79;
constexpr u64 wigspeicher = 80;
constexpr u64 desk = 81;
constexpr u64 einst = 82;
constexpr u64 nolayer = 83;
constexpr u64 nomin = 84;
constexpr u64 wmax = 85;
constexpr u64 nostrut = 86;
constexpr u64 tile = 87;
constexpr u64 tilefuzz = 88;
constexpr u64 tileshot = 89;
constexpr u64 tiletabs = 90;
constexpr u64 tilerot = 91;
constexpr u64 notiledirty = 92;
constexpr u64 themegui = 93;
constexpr u64 themeshot = 94;
constexpr u64 wigicons = 95;
constexpr u64 nostart = 96;
constexpr u64 wmdauer = 97;
constexpr u64 vsync = 98;
constexpr u64 nopresent = 99;
constexpr u64 wmanim = 100;
constexpr u64 noanim = 101;
constexpr u64 wmsig = 102;
constexpr u64 flip = 103;
constexpr u64 noflip = 104;
constexpr u64 wmruhe = 105;
constexpr u64 anmeldung = 106;
constexpr u64 noanmeldung = 107;
constexpr u64 wmnocache = 108;
constexpr u64 wmzieh = 109;
constexpr u64 wmacryl = 110;
// This group runs from 128 to 134.
constexpr u64 k13run = 128;
constexpr u64 noperm = 129;
constexpr u64 initsh = 130;
constexpr u64 nosuid = 131;
constexpr u64 ofsv2raw = 132;
constexpr u64 zombie = 133;
constexpr u64 waitfirst = 134;
// 192 to 199 here, then the two language words at 200 and 201.
constexpr u64 vfs = 192;
constexpr u64 novfs = 193;
constexpr u64 noprocfs = 194;
constexpr u64 nodevfs = 195;
constexpr u64 nofat = 196;
constexpr u64 nopart = 197;
constexpr u64 fatro = 198;
constexpr u64 vfsall = 199;
constexpr u64 lang_en = 200;
constexpr u64 lang_de = 201;
// Only two values, 256 and 257, are used in this group.
constexpr u64 nobigmem = 256;
constexpr u64 nostackgrow = 257;
// This group runs from 320 to 327.
constexpr u64 noacpi = 320;
constexpr u64 pwr = 321;
constexpr u64 nocstates = 322;
constexpr u64 nopwr = 323;
constexpr u64 pwrhot = 324;
constexpr u64 noblank = 325;
constexpr u64 pwrdim = 326;
constexpr u64 pwrblank = 327;
// 384 to 394 belong to this group, and netlauf follows at 395.
constexpr u64 usb = 384;
constexpr u64 nousb = 385;
constexpr u64 usbpoll = 386;
constexpr u64 nohid = 387;
constexpr u64 nomsc = 388;
constexpr u64 unplug = 389;
constexpr u64 usbnoirq = 390;
constexpr u64 usbstick = 391;
constexpr u64 usbhold = 392;
constexpr u64 usbstop = 393;
constexpr u64 usbleg = 394;
constexpr u64 netlauf = 395;
// This group runs from 448 to 455.
constexpr u64 memstress = 448;
constexpr u64 nolinks = 449;
constexpr u64 ofs3run = 450;
constexpr u64 ofs3fmt = 451;
constexpr u64 noatime = 452;
constexpr u64 nojournal = 453;
constexpr u64 jrnlfmt = 454;
constexpr u64 fsrcrash = 455;
// This group runs from 512 to 515.
constexpr u64 dhcp = 512;
constexpr u64 nodhcp = 513;
constexpr u64 netvdemo = 514;
constexpr u64 fremdtrace = 515;
// This group holds only 576 and 577.
constexpr u64 hwid = 576;
constexpr u64 hwidefi = 577;
// 640 to 645, then 649 to 652; the values 646 to 648 are not used.
constexpr u64 handle = 640;
constexpr u64 nogen = 641;
constexpr u64 noflight = 642;
constexpr u64 norights = 643;
constexpr u64 hstrict = 644;
constexpr u64 hbench = 645;
constexpr u64 murun = 649;
constexpr u64 nowalk = 650;
constexpr u64 nogroups = 651;
constexpr u64 fuzz = 652;
// This group runs from 704 to 711.
constexpr u64 async = 704;
constexpr u64 noagen = 705;
constexpr u64 noareap = 706;
constexpr u64 abench = 707;
constexpr u64 noawork = 708;
constexpr u64 astress = 709;
constexpr u64 modul = 710;
constexpr u64 modulaus = 711;
// This group runs from 768 to 788.
constexpr u64 ehci = 768;
constexpr u64 ehcitest = 769;
constexpr u64 blktab = 770;
constexpr u64 blkself = 771;
constexpr u64 aml = 772;
constexpr u64 amldump = 773;
constexpr u64 noaml = 774;
constexpr u64 amlbad = 775;
constexpr u64 amlloop = 776;
constexpr u64 amldeep = 777;
constexpr u64 amlleak = 778;
constexpr u64 amlprt = 779;
constexpr u64 amlwrong = 780;
constexpr u64 acpiev = 781;
constexpr u64 noacpiev = 782;
constexpr u64 evdump = 783;
constexpr u64 evself = 784;
constexpr u64 evfake = 785;
constexpr u64 evnohold = 786;
constexpr u64 evwait = 787;
constexpr u64 evlid = 788;
// This group runs from 832 to 853.
constexpr u64 hidrep = 832;
constexpr u64 hidgen = 833;
constexpr u64 nurboot = 834;
constexpr u64 i2chid = 835;
constexpr u64 noi2c = 836;
constexpr u64 hidlat = 837;
constexpr u64 hidpad = 838;
constexpr u64 hiddump = 839;
constexpr u64 tafel = 840;
constexpr u64 noserial = 841;
constexpr u64 fbflush = 842;
constexpr u64 herz = 843;
constexpr u64 nohub = 844;
constexpr u64 usbsafe = 845;
constexpr u64 notafel = 846;
constexpr u64 usbnoreset = 847;
constexpr u64 absturzhalt = 848;
constexpr u64 pulsled = 849;
constexpr u64 nopuls = 850;
constexpr u64 zumachen = 851;
constexpr u64 knall = 852;
constexpr u64 einsprung = 853;
// This group runs from 896 to 916.
constexpr u64 glyphrace = 896;
constexpr u64 glyphblind = 897;
constexpr u64 glyphsperre = 898;
constexpr u64 glyphtafelfrei = 899;
constexpr u64 bus = 900;
constexpr u64 nobus = 901;
constexpr u64 busbench = 902;
constexpr u64 clipdemo = 903;
constexpr u64 notidemo = 904;
constexpr u64 logdebug = 905;
// logall takes the same number as logdebug, so both words switch on mode 905.
constexpr u64 logall = 905;
constexpr u64 logquiet = 906;
constexpr u64 krach = 907;
constexpr u64 krachjetzt = 908;
constexpr u64 stapelscan = 909;
constexpr u64 memhog = 910;
constexpr u64 nooom = 911;
constexpr u64 noreserve = 912;
constexpr u64 oomsay = 913;
constexpr u64 memhogn = 914;
constexpr u64 hogwrite = 915;
constexpr u64 koom = 916;
// From 960 on, the values run 960 to 989, and the later groups start at multiples of ten: 1000,
// 1010, 1020, 1030, 1040, 1050, 1080.
constexpr u64 audio = 960;
constexpr u64 noaudio = 961;
constexpr u64 audsine = 962;
constexpr u64 audsay = 963;
constexpr u64 audnomix = 964;
constexpr u64 audstarve = 965;
constexpr u64 audbeep = 966;
constexpr u64 nosounds = 967;
constexpr u64 audhalf = 968;
constexpr u64 audlong = 969;
constexpr u64 nohda = 970;
constexpr u64 noac97 = 971;
constexpr u64 audmix = 972;
constexpr u64 audclip = 973;
constexpr u64 aud441 = 974;
constexpr u64 audclose = 975;
constexpr u64 audpos = 976;
constexpr u64 audload = 977;
constexpr u64 noaudirq = 978;
constexpr u64 audgraph = 979;
constexpr u64 tolmer = 980;
constexpr u64 notolmer = 981;
constexpr u64 battfake = 982;
constexpr u64 novgpu = 983;
constexpr u64 vgpuuhr = 984;
constexpr u64 vgpuereig = 985;
constexpr u64 wmplug = 986;
constexpr u64 plugaus = 987;
constexpr u64 plugtest = 988;
constexpr u64 plugfrist = 989;
// 1073 stands among values of 989 and 990, so the numbers in this list are not in ascending order.
constexpr u64 wmsonde = 1073;
constexpr u64 kryptoauf = 990;
constexpr u64 kryptoneu = 991;
constexpr u64 kryptotest = 992;
constexpr u64 kryptoroh = 993;
constexpr u64 kryptofalsch = 994;
constexpr u64 kryptobaum = 995;
constexpr u64 kryptopruef = 996;
constexpr u64 kryptowechs = 997;
constexpr u64 kryptokill = 998;
constexpr u64 kryptofs = 999;
constexpr u64 suspmess = 1000;
constexpr u64 suspend = 1001;
constexpr u64 noaesni = 1010;
constexpr u64 aestest = 1011;
constexpr u64 aesbench = 1012;
constexpr u64 schlaf = 1020;
constexpr u64 schlafarm = 1021;
constexpr u64 schlafpruef = 1022;
constexpr u64 schlafhw = 1023;
constexpr u64 schlafkaputt = 1024;
constexpr u64 noschlaf = 1025;
constexpr u64 schlafmess = 1026;
constexpr u64 wachluecke = 1027;
constexpr u64 wachzeit = 1028;
// This group runs from 1030 to 1034.
constexpr u64 s3 = 1030;
constexpr u64 s3zwei = 1031;
constexpr u64 s3kaputt = 1032;
constexpr u64 s3nobild = 1033;
constexpr u64 s3ohnekopie = 1034;
constexpr u64 noargonpar = 1040;
constexpr u64 argonbench = 1041;
constexpr u64 noshani = 1042;
constexpr u64 shatest = 1043;
constexpr u64 shabench = 1044;
constexpr u64 wach = 1050;
constexpr u64 wacharm = 1051;
constexpr u64 wachpruef = 1052;
constexpr u64 nowach = 1053;
constexpr u64 wachmess = 1054;
// This group runs from 1055 to 1059, directly after the 1050 group.
constexpr u64 noebpf = 1055;
constexpr u64 ebpftest = 1056;
constexpr u64 ebpfbench = 1057;
constexpr u64 ebpfdrop = 1058;
constexpr u64 ebpfverb = 1059;
// This group runs from 1080 to 1082, the highest values here; all of them fit in the u16 mode
// field of ModeWord.
constexpr u64 nohwcur = 1080;
constexpr u64 wmspur = 1081;
constexpr u64 holdmeter = 1082;

}  // namespace mode

namespace cmdline {

// One entry of the command-line word table: the spelling, its length and the mode number it turns
// on.
struct ModeWord {
    const char* word;
    // Must equal the number of characters in word: "lang=en" has 7.
    u16 len;
    // Holds the same number as the mode:: constant of that name, for example 17 for vesk.
    u16 mode;
    bool whole;  // only a whole word counts, not a substring
};

// Each entry repeats a constant from namespace mode, in the same order as the list above. Entries
// marked true include fuzz, s3, wach and the krypto, aes, sha, ebpf and argon words.
inline constexpr ModeWord MODE_WORDS[] = {
    {"nokbd", 5, 8, false},
    {"noring3", 7, 9, false},
    {"notimer", 7, 10, false},
    {"ring3fault", 10, 11, false},
    {"nosched", 7, 12, false},
    {"nopreempt", 9, 13, false},
    {"noproc", 6, 14, false},
    {"nofs", 4, 15, false},
    {"ata", 3, 16, false},
    {"vesk", 4, 17, false},
    {"nobss", 5, 18, false},
    {"caps", 4, 19, false},
    {"unix", 4, 20, false},
    {"nosig", 5, 21, false},
    {"fixedrand", 9, 22, false},
    {"wm", 2, 64, false},
    {"nodirty", 7, 65, false},
    {"nofocus", 7, 66, false},
    {"nomouse", 7, 67, false},
    {"wmhold", 6, 68, false},
    {"wmshell", 7, 69, false},
    {"nompoll", 7, 70, false},
    {"ttfdump", 7, 71, false},
    {"wig", 3, 72, false},
    {"wigfiles", 8, 73, false},
    {"wignohit", 8, 74, false},
    {"wignoclip", 9, 75, false},
    {"wiglong", 7, 76, false},
    {"wigstart", 8, 77, false},
    {"wignokeys", 9, 78, false},
    {"wignoidx", 8, 79, false},
    {"wigspeicher", 11, 80, false},
    {"desk", 4, 81, false},
    {"einst", 5, 82, false},
    {"nolayer", 7, 83, false},
    {"nomin", 5, 84, false},
    {"wmax", 4, 85, false},
    {"nostrut", 7, 86, false},
    {"tile", 4, 87, false},
    {"tilefuzz", 8, 88, false},
    {"tileshot", 8, 89, false},
    {"tiletabs", 8, 90, false},
    {"tilerot", 7, 91, false},
    {"notiledirty", 11, 92, false},
    {"themegui", 8, 93, false},
    {"themeshot", 9, 94, false},
    {"wigicons", 8, 95, false},
    {"nostart", 7, 96, false},
    {"wmdauer", 7, 97, false},
    {"vsync", 5, 98, false},
    {"nopresent", 9, 99, false},
    {"wmanim", 6, 100, false},
    {"noanim", 6, 101, false},
    {"wmsig", 5, 102, false},
    {"flip", 4, 103, false},
    {"noflip", 6, 104, false},
    {"wmruhe", 6, 105, false},
    {"anmeldung", 9, 106, false},
    {"noanmeldung", 11, 107, false},
    {"wmnocache", 9, 108, false},
    {"wmzieh", 6, 109, false},
    {"wmacryl", 7, 110, false},
    {"k13run", 6, 128, false},
    {"noperm", 6, 129, false},
    {"initsh", 6, 130, false},
    {"nosuid", 6, 131, false},
    {"ofsv2raw", 8, 132, false},
    {"zombie", 6, 133, false},
    {"waitfirst", 9, 134, false},
    {"vfs", 3, 192, false},
    {"novfs", 5, 193, false},
    {"noprocfs", 8, 194, false},
    {"nodevfs", 7, 195, false},
    {"nofat", 5, 196, false},
    {"nopart", 6, 197, false},
    {"fatro", 5, 198, false},
    {"vfsall", 6, 199, false},
    {"lang=en", 7, 200, false},
    {"lang=de", 7, 201, false},
    {"nobigmem", 8, 256, false},
    {"nostackgrow", 11, 257, false},
    {"noacpi", 6, 320, false},
    {"pwr", 3, 321, false},
    {"nocstates", 9, 322, false},
    {"nopwr", 5, 323, false},
    {"pwrhot", 6, 324, false},
    {"noblank", 7, 325, false},
    {"pwrdim", 6, 326, false},
    {"pwrblank", 8, 327, false},
    {"usb", 3, 384, false},
    {"nousb", 5, 385, false},
    {"usbpoll", 7, 386, false},
    {"nohid", 5, 387, false},
    {"nomsc", 5, 388, false},
    {"unplug", 6, 389, false},
    {"usbnoirq", 8, 390, false},
    {"usbstick", 8, 391, false},
    {"usbhold", 7, 392, false},
    {"usbstop", 7, 393, false},
    {"usbleg", 6, 394, false},
    {"netlauf", 7, 395, false},
    {"memstress", 9, 448, false},
    {"nolinks", 7, 449, false},
    {"ofs3run", 7, 450, false},
    {"ofs3fmt", 7, 451, false},
    {"noatime", 7, 452, false},
    {"nojournal", 9, 453, false},
    {"jrnlfmt", 7, 454, false},
    {"fsrcrash", 8, 455, false},
    {"dhcp", 4, 512, false},
    {"nodhcp", 6, 513, false},
    {"netvdemo", 8, 514, false},
    {"fremdtrace", 10, 515, false},
    {"hwid", 4, 576, false},
    {"hwidefi", 7, 577, false},
    {"handle", 6, 640, false},
    {"nogen", 5, 641, false},
    {"noflight", 8, 642, false},
    {"norights", 8, 643, false},
    {"hstrict", 7, 644, false},
    {"hbench", 6, 645, false},
    {"murun", 5, 649, false},
    {"nowalk", 6, 650, false},
    {"nogroups", 8, 651, false},
    {"fuzz", 4, 652, true},
    {"async", 5, 704, false},
    {"noagen", 6, 705, false},
    {"noareap", 7, 706, false},
    {"abench", 6, 707, false},
    {"noawork", 7, 708, false},
    {"astress", 7, 709, false},
    {"modul", 5, 710, false},
    {"modulaus", 8, 711, false},
    {"ehci", 4, 768, false},
    {"ehcitest", 8, 769, false},
    {"blktab", 6, 770, false},
    {"blkself", 7, 771, false},
    {"aml", 3, 772, false},
    {"amldump", 7, 773, false},
    {"noaml", 5, 774, false},
    {"amlbad", 6, 775, false},
    {"amlloop", 7, 776, false},
    {"amldeep", 7, 777, false},
    {"amlleak", 7, 778, false},
    {"amlprt", 6, 779, false},
    {"amlwrong", 8, 780, false},
    {"acpiev", 6, 781, false},
    {"noacpiev", 8, 782, false},
    {"evdump", 6, 783, false},
    {"evself", 6, 784, false},
    {"evfake", 6, 785, false},
    {"evnohold", 8, 786, false},
    {"evwait", 6, 787, false},
    {"evlid", 5, 788, false},
    {"hidrep", 6, 832, false},
    {"hidgen", 6, 833, false},
    {"nurboot", 7, 834, false},
    {"i2chid", 6, 835, false},
    {"noi2c", 5, 836, false},
    {"hidlat", 6, 837, false},
    {"hidpad", 6, 838, false},
    {"hiddump", 7, 839, false},
    {"tafel", 5, 840, false},
    {"noserial", 8, 841, false},
    {"fbflush", 7, 842, false},
    {"herz", 4, 843, false},
    {"nohub", 5, 844, false},
    {"usbsafe", 7, 845, false},
    {"notafel", 7, 846, false},
    {"usbnoreset", 10, 847, false},
    {"absturzhalt", 11, 848, false},
    {"pulsled", 7, 849, false},
    {"nopuls", 6, 850, false},
    {"zumachen", 8, 851, false},
    {"knall", 5, 852, false},
    {"einsprung", 9, 853, false},
    {"glyphrace", 9, 896, false},
    {"glyphblind", 10, 896, false},
    {"glyphblind", 10, 897, false},
    {"glyphsperre", 11, 898, false},
    {"glyphtafelfrei", 14, 899, false},
    {"bus", 3, 900, false},
    {"nobus", 5, 901, false},
    {"busbench", 8, 902, false},
    {"clipdemo", 8, 903, false},
    {"notidemo", 8, 904, false},
    {"logdebug", 8, 905, false},
    {"logall", 6, 905, false},
    {"logquiet", 8, 906, false},
    {"krach", 5, 907, false},
    {"krachjetzt", 10, 908, false},
    {"stapelscan", 10, 909, false},
    {"memhog", 6, 910, false},
    {"nooom", 5, 911, false},
    {"noreserve", 9, 912, false},
    {"oomsay", 6, 913, false},
    {"memhogn", 7, 914, false},
    {"hogwrite", 8, 915, false},
    {"koom", 4, 916, false},
    {"audio", 5, 960, false},
    {"noaudio", 7, 961, false},
    {"audsine", 7, 962, false},
    {"audsay", 6, 963, false},
    {"audnomix", 8, 964, false},
    {"audstarve", 9, 965, false},
    {"audbeep", 7, 966, false},
    {"nosounds", 8, 967, false},
    {"audhalf", 7, 968, false},
    {"audlong", 7, 969, false},
    {"nohda", 5, 970, false},
    {"noac97", 6, 971, false},
    {"audmix", 6, 972, false},
    {"audclip", 7, 973, false},
    {"aud441", 6, 974, false},
    {"audclose", 8, 975, false},
    {"audpos", 6, 976, false},
    {"audload", 7, 977, false},
    {"noaudirq", 8, 978, false},
    {"audgraph", 8, 979, false},
    {"tolmer", 6, 980, false},
    {"notolmer", 8, 981, false},
    {"battfake", 8, 982, false},
    {"novgpu", 6, 983, false},
    {"vgpuuhr", 7, 984, false},
    {"vgpuereig", 9, 985, false},
    {"wmplug", 6, 986, false},
    {"plugaus", 7, 987, false},
    {"plugtest", 8, 988, false},
    {"plugfrist", 9, 989, false},
    {"wmsonde", 7, 1073, false},
    {"kryptoauf", 9, 990, true},
    {"kryptoneu", 9, 991, true},
    {"kryptotest", 10, 992, true},
    {"kryptoroh", 9, 993, true},
    {"kryptofalsch", 12, 994, true},
    {"kryptobaum", 10, 995, true},
    {"kryptopruef", 11, 996, true},
    {"kryptowechs", 11, 997, true},
    {"kryptokill", 10, 998, true},
    {"kryptofs", 8, 999, true},
    {"suspmess", 8, 1000, false},
    {"suspend", 7, 1001, false},
    {"noaesni", 7, 1010, true},
    {"aestest", 7, 1011, true},
    {"aesbench", 8, 1012, true},
    {"schlaf", 6, 1020, true},
    {"schlafarm", 9, 1021, false},
    {"schlafpruef", 11, 1022, false},
    {"schlafhw", 8, 1023, false},
    {"schlafkaputt", 12, 1024, false},
    {"noschlaf", 8, 1025, false},
    {"schlafmess", 10, 1026, false},
    {"wachluecke", 10, 1027, false},
    {"wachzeit", 8, 1028, false},
    {"s3", 2, 1030, true},
    {"s3zwei", 6, 1031, true},
    {"s3kaputt", 8, 1032, true},
    {"s3nobild", 8, 1033, true},
    {"s3ohnekopie", 11, 1034, true},
    {"noargonpar", 10, 1040, true},
    {"argonbench", 10, 1041, true},
    {"noshani", 7, 1042, true},
    {"shatest", 7, 1043, true},
    {"shabench", 8, 1044, true},
    {"wach", 4, 1050, true},
    {"wacharm", 7, 1051, false},
    {"wachpruef", 9, 1052, false},
    {"nowach", 6, 1053, false},
    {"wachmess", 8, 1054, false},
    {"noebpf", 6, 1055, true},
    {"ebpftest", 8, 1056, true},
    {"ebpfbench", 9, 1057, true},
    {"ebpfdrop", 8, 1058, true},
    {"ebpfverb", 8, 1059, true},
    {"nohwcur", 7, 1080, false},
    {"wmspur", 6, 1081, true},
    {"holdmeter", 9, 1082, true},
};

}  // namespace cmdline
