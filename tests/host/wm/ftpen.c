/* FreeType's placement of a line of text: for every character, the pixel
   column of its pen (26.6 pen with kerning, shifted down) and the width of
   its bitmap, unhinted, as a title is laid out.
   usage: ftpen FONT PIXELS START-X TEXT */
#include <ft2build.h>
#include FT_FREETYPE_H
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    FT_Library lib;
    FT_Face face;
    if (argc != 5 || FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face)) return 1;
    if (FT_Set_Pixel_Sizes(face, 0, (FT_UInt)atoi(argv[2]))) return 1;
    long pen = atol(argv[3]) * 64;
    FT_UInt prev = 0;
    for (const unsigned char* p = (const unsigned char*)argv[4]; *p; ++p) {
        FT_UInt g = FT_Get_Char_Index(face, *p);
        if (prev && g) {
            FT_Vector k;
            if (FT_Get_Kerning(face, prev, g, FT_KERNING_UNFITTED, &k) == 0) pen += k.x;
        }
        if (FT_Load_Glyph(face, g, FT_LOAD_RENDER | FT_LOAD_NO_HINTING)) return 1;
        printf("%ld %u\n", pen >> 6, face->glyph->bitmap.width);
        pen += face->glyph->advance.x;
        prev = g;
    }
    return 0;
}
