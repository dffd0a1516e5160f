"""The person split: the rule on names, and every face photo of the data on one side of it."""
import os

import pytest

from optisal_train import paths
from optisal_train.split import is_test_person, person_of, validation_people


@pytest.mark.parametrize("person,test", [
    ("canada/anna", True), ("london/005", True), ("london/100", True), ("london/000", True),
    ("london/001", False), ("london/086", False), ("lisa", False)])
def test_test_people(person, test):
    assert is_test_person(person) is test


@pytest.mark.parametrize("person", ["somewhere/xyz", "", "london/5", "london/0050", "london/abc", "canada", "lisa2"])
def test_names_of_no_known_set_are_refused(person):
    with pytest.raises(ValueError):
        is_test_person(person)


@pytest.mark.parametrize("rel,person", [
    ("neutral_front/005_03.jpg", "london/005"), ("smiling_front/012_08.jpg", "london/012"),
    ("canada/ad_1.jpg", "canada/ad_1"), ("lisa/lisa_2.jpg", "lisa")])
def test_person_of_a_photo(rel, person):
    assert person_of(rel) == person


def test_person_of_an_unknown_folder_is_refused():
    with pytest.raises(ValueError):
        person_of("elsewhere/001.jpg")


def test_validation_people_are_ten_training_londoners():
    people = {"london/%03d" % i for i in range(1, 111)} | {"canada/x", "lisa"}
    val = validation_people(people)
    assert len(val) == 10 and all(p.startswith("london/") and not is_test_person(p) for p in val)


@pytest.mark.skipif(not os.path.isdir(paths.FACES), reason="face data not present")
def test_every_face_photo_belongs_to_a_known_person():
    people = set()
    for folder in ("neutral_front", "smiling_front", "canada", "lisa"):
        for name in os.listdir(os.path.join(paths.FACES, folder)):
            if name.endswith(".jpg"):
                people.add(person_of(folder + "/" + name))
    test = {p for p in people if is_test_person(p)}
    assert {p for p in people if p.startswith("canada/")} <= test
    assert "lisa" in people and "lisa" not in test
    assert 0 < len(test) < len(people)
