// The generator's vocabulary: the word lists that names, values, classes and folders of the
// generated tree are picked from. Changing any list changes every tree the generator writes, so
// the benchmark's history compares only trees of one vocabulary.
#ifndef TARNVEL_BENCH_GEN_WORDS_H
#define TARNVEL_BENCH_GEN_WORDS_H

// PICK takes an entry's index from sizeof, so each list must stay a true array, and a repeated
// entry is drawn more often. With the 120 words here, a draw at half the 32-bit range gives index
// 60, "woodpecker". These words end up in file names, section names, values and comments, so they
// hold no separator, space or comment mark. None may start with "v" and a digit: joined after a
// "_", it would look like a variant's suffix.
static const char *const words[] = {
    "kt42",        "chisel",   "auger",     "plumbbob",    "awl",        "hx",       "rasp",
    "gouge",       "rq7",      "dm410",     "tlk820",      "n58",        "hb3100",   "lathe",
    "ksm4",        "prw61",    "mallet",    "whetstones",  "calipers",   "ndr63",    "tong2048",
    "steppe",      "pincers",  "scriber",   "drover",      "oath",       "wardens",  "pilgrims",
    "host",        "scribe",   "hire",      "mist",        "rambler",    "rookie",   "rig",
    "kilt",        "surcoat",  "jerkin",    "cape",        "smock",      "hamlet",   "tannery",
    "millpond",    "quarry",   "inn",       "fernhollow",  "tower",      "harbour",  "bayou",
    "orchard",     "delta",    "saltpan",   "vineyard",    "waterwheel", "dam",      "causeway",
    "heron",       "hare",     "otter",     "grasshopper", "woodpecker", "pelican",  "stoat",
    "nightingale", "elk",      "porcupine", "beaver",      "hedgehog",   "owl",      "wren",
    "walrus",      "moose",    "balsam",    "plaster",     "lozenge",    "cider",    "scone",
    "pretzel",     "preserve", "muesli",    "scope",       "silencer",   "launcher", "grenade",
    "detector",    "torch",    "map",       "backpack",    "helmet",     "mask",     "armor",
    "plate",       "cloth",    "leather",   "steel",       "canvas",     "night",    "dawn",
    "dusk",        "storm",    "rain",      "fog",         "clear",      "cloudy",   "guard",
    "patrol",      "camp",     "walker",    "sniper",      "trader",     "miller",   "baker",
    "mechanic",    "medic",    "leader",    "scout",       "hunter",     "stash",    "glimmer",
    "heirloom",
};

// Joined with "_" in twos or threes, sometimes with a number from 1 to 9, as in
// "fire_dispersion_base_3". Nothing checks the result for repeats, so "hit" and "power" can also
// give the common key "hit_power" a second time in a section.
static const char *const key_words[] = {
    "hit",    "fire",   "power",   "speed",     "dispersion", "recoil",   "zoom",       "scope",
    "aim",    "sound",  "anim",    "shell",     "bullet",     "impulse",  "distance",   "radius",
    "time",   "delay",  "factor",  "koef",      "base",       "inc",      "dec",        "max",
    "min",    "health", "stamina", "satiety",   "radiation",  "bleeding", "psy",        "wound",
    "burn",   "shock",  "strike",  "explosion", "telepatic",  "chemical", "protection", "immunity",
    "visual", "bone",   "light",   "color",     "range",      "angle",    "offset",     "position",
    "slot",   "grid",   "cost",    "weight",    "condition",  "spawn",    "squad",      "community",
};

// Values of the common key "community" only; a made-up key that ends in that word gets another
// kind of value.
static const char *const communities[] = {"rambler", "drover", "oath",   "wardens", "pilgrims",
                                          "host",    "scribe", "hitman", "mist",    "thralls"};

// Given to about half of the sections that are not items. "E_STLK_" and "e_stlk" differ from an
// item's class only by an underscore or by case. The exact "E_STLK" or "EQU_MLTR" must stay out,
// or a section would carry an item's class without its weight lines and be missing from the item
// count.
static const char *const other_classes[] = {
    "TL_KT42",  "TL_HX",    "TL_AWL",   "TL_RSP",   "TL_GG16",  "TL_DM4",   "TL_AUGER", "TL_DM410",
    "GD_MEAL",  "GD_BALSM", "GD_PLSTR", "GD_LOZNG", "GD_FLASK", "HEIRLOOM", "CURIOSTY", "D_MAP",
    "FND_BASE", "FND_FINE", "D_LUMEN",  "S_BURST",  "BOLT",     "B_KSM25",  "T_Q1",     "T_PRW5",
    "E_HEADW",  "EQU_RIG",  "E_STLK_",  "e_stlk",   "CR_GRASS", "CR_HERON", "CR_OTTER", "CR_ELK_S",
    "CR_WOODP", "CR_PORCU", "AI_RMB_S", "HUBPOINT", "ON_OFF_S", "O_PHYS_S", "O_LANTN",  "NW_MOUNT",
};

// Paths under tree/, with "/" and none at either end. Factor 1 spreads 2050 named files over 14
// folders, about 146 each; a folder's 151st goes to its "part1".
static const char *const folders[] = {
    "packroot/tunings/goods/toolkit",
    "packroot/tunings/goods/garment",
    "packroot/tunings/goods/wares",
    "packroot/tunings/goods/curiosity",
    "packroot/tunings/goods/cord",
    "packroot/tunings/livestock",
    "packroot/tunings/livestock/hybrids",
    "packroot/tunings/rulebook",
    "packroot/tunings/misc",
    "packroot/tunings/recipes",
    "packroot/tunings/atmospheric",
    "packroot/tunings/meshes/objects",
    "packroot/tunings/fine_tune",
    "packroot/tunings/addon_core",
};

// One or two of these, joined by "\" in the directive and by "/" on disk, lie between an includer
// and its included file. Three levels of includes can thus nest six folders deep.
static const char *const include_dirs[] = {"retrofit", "inc",      "parts", "addons",
                                           "troupe",   "climates", "deals", "keepsakes"};

// The folders a texture or model path starts in.
static const char *const path_roots[] = {"movables\\toolkit\\", "agents\\",  "critters\\",
                                         "gearpieces\\",        "physics\\", "ui\\"};

// What a condition list's section name starts with ("" for none).
static const char *const logic_schemes[] = {"roamer@", "keeper@",    "notice@", "at_rest@",
                                            "circle@", "waitpoint@", "",        ""};

// What a section name starts with: any section, and an item.
static const char *const section_prefixes[] = {"tol_", "cord_",  "cu_",   "hybrid_", "rambler_",
                                               "grp_", "haven_", "area_", "gadget_", "speech_",
                                               "",     "m_",     "sect_", "rules@",  "climate_"};
// The prefix alone does not mark an item: an empty section prefix and the word "rig" also give a
// name that starts with "rig_". The class line tells them apart.
static const char *const item_prefixes[] = {"outfit_", "hood_", "rig_", "researcher_outfit_"};

#endif
