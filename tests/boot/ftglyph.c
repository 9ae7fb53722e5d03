/* FreeType's unhinted rendering and metrics of characters, the reference
   for the GUI services' glyph images and the boot tests' pictures (driven
   by ftref.py): for each code point given, one line
   "cp glyph left top width height advance_units upm" followed by height
   lines of width coverage values.  usage: ftglyph FONT PIXELS CODEPOINT... */
#include <ft2build.h>
#include FT_FREETYPE_H
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    FT_Library lib;
    FT_Face face;
    if (argc < 3 || FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face)) return 1;
    FT_Set_Pixel_Sizes(face, 0, (FT_UInt)atoi(argv[2]));
    for (int i = 3; i < argc; ++i) {
        unsigned long cp = strtoul(argv[i], NULL, 0);
        FT_UInt gi = FT_Get_Char_Index(face, cp);
        long units = 0;
        if (FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE) == 0) units = face->glyph->metrics.horiAdvance;
        if (FT_Load_Glyph(face, gi, FT_LOAD_NO_HINTING) || FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL)) {
            printf("%lu %u 0 0 0 0 %ld %u\n", cp, gi, units, face->units_per_EM);
            continue;
        }
        FT_Bitmap *b = &face->glyph->bitmap;
        printf("%lu %u %d %d %u %u %ld %u\n", cp, gi, face->glyph->bitmap_left, face->glyph->bitmap_top, b->width,
               b->rows, units, face->units_per_EM);
        for (unsigned y = 0; y < b->rows; ++y) {
            for (unsigned x = 0; x < b->width; ++x) printf("%s%u", x ? " " : "", b->buffer[y * b->pitch + x]);
            printf("\n");
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return 0;
}
